#pragma once
// The process-wide RabbitMQ connection and its one channel. Init connects when
// rabbit.enable is set and ends the process with a fatal line when it cannot.
// The values below are written once during start-up and only read afterwards.
#include <memory>
#include <string>

#include "service/mq/rabbit/connection.h"
#include "service/mq/rabbit/management.h"

namespace service::mq::rabbit {

// The one channel of the process; null when RabbitMQ is not enabled.
extern std::shared_ptr<AmqpChannel> Channel;
// Routing-key prefix of realtime data: a node's key is RoutingKey + uid.
extern std::string RoutingKey;
// Queue of realtime subscriptions; empty makes a name per subscription.
extern std::string Queue;
// Deliveries are acknowledged after their handler returned rather than on
// arrival: set by Init when delivery.mode is "spool".
extern bool ManualAck;
// Client of the broker's management API; null unless data.mqApiEnable.
extern std::shared_ptr<ManagementClient> ApiClient;

// Connects when rabbit.enable is true ("Rabbit客户端创建错误: %s" /
// "Rabbit Channel创建错误: %s", fatal).
void Init();
// Prepares ApiClient when data.mqApiEnable is true ("Rabbit Api 客户端创建错误: %s").
void InitApi();
// Closes the channel, then the connection; failures are logged and ignored.
void Close();

// The connection options Init derives from the rabbit.* settings.
ConnectOptions OptionsFromConfig();
// The queue Init takes: rabbit.queue, plus "-" and cluster.index when
// cluster.replicas is above 1 and a queue is configured.
std::string QueueFromConfig();

}  // namespace service::mq::rabbit
