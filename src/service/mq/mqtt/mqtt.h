#pragma once
// The process-wide MQTT connection. Init connects when mqtt.enable is set and
// ends the process with a fatal line when it cannot; a connection lost later
// ends the process too. Client and Topic are written once by Init, before any
// other thread uses them, and only read afterwards.
#include <memory>
#include <string>

#include "service/mq/mqtt/client.h"

namespace service::mq::mqtt {

// The one MQTT connection of the process; null when MQTT is not enabled.
extern std::shared_ptr<MqttClient> Client;
// Topic prefix of realtime data: a node's topic is Topic + uid.
extern std::string Topic;

// Connects when mqtt.enable is true (fatal "MQTT 客户端创建错误: %s" on failure).
void Init();
// Disconnects Client, allowing 250 ms for work in progress.
void Close();

// The connection options Init derives from the mqtt.* settings. With
// delivery.mode "spool" the client is durable, and its id is mqtt.clientId
// when the operator set it, else "gateway-httpclient-" + the host name;
// either way "-<index>" follows with several replicas.
ClientOptions OptionsFromConfig();

}  // namespace service::mq::mqtt
