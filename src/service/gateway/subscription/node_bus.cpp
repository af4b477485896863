/*
 * Forwards a node's subscribe and cancel calls to the process-wide realtime services; the adapter
 * holds no state of its own, so separate instances are interchangeable.
 */
#include "service/gateway/subscription/node_bus.h"

#include "service/config/config.h"
#include "service/mq/rabbit/rabbit.h"

namespace service::gateway::subscription {
namespace {

class SrvNodeBus : public NodeBus {
 public:
  Error Subscribe(const std::string& uid, mq::srv::Handler handler) override {
    return mq::srv::DefaultRealtimeUidDataHandler(uid, std::move(handler));
  }
  Error Cancel(const std::string& uid) override {
    // Looked up on each cancel, not remembered from the time of Subscribe.
    if (config::GetString("data.action") == "rabbit") {
      return mq::srv::rabbitService(mq::rabbit::Queue, "data").UnSubUid(uid);
    }
    return mq::srv::mqttService().UnSubUid(uid);
  }
};

}  // namespace

std::shared_ptr<NodeBus> DefaultNodeBus() { return std::make_shared<SrvNodeBus>(); }

}  // namespace service::gateway::subscription
