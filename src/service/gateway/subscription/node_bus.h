#pragma once
// NodeBus: what node subscriptions need from the message bus, so the
// subscription bookkeeping can be tested without a broker.
#include <memory>
#include <string>

#include "service/base/error.h"
#include "service/mq/srv/srv.h"

namespace service::gateway::subscription {

class NodeBus {
 public:
  virtual ~NodeBus() = default;
  // Subscribes the node's realtime data; handler gets (topic, payload).
  virtual Error Subscribe(const std::string& uid, mq::srv::Handler handler) = 0;
  // Cancels the node's subscription on the bus that data.action names now:
  // exactly "rabbit" cancels the consumer RoutingKey + uid without waiting,
  // anything else unsubscribes Topic + uid and waits for the acknowledgement.
  virtual Error Cancel(const std::string& uid) = 0;
};

// The process-wide bus connections, through the realtime subscription service.
std::shared_ptr<NodeBus> DefaultNodeBus();

}  // namespace service::gateway::subscription
