#pragma once
// BusNodeSubscriber: node subscriptions on the message bus for the gateway
// engine. Each build's subscriptions are bound to the build's context; when
// it ends, their cancellations are queued to a few cancellation workers, so a
// build of thousands of nodes costs no thread per node, and no waiting build
// holds up another. WaitCancellations lets a rebuild start only after every
// ended build's cancellations are through, so no uid is ever subscribed twice.
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "service/gateway/node_subscriber.h"
#include "service/gateway/subscription/node_bus.h"

namespace service::gateway::subscription {

class BusNodeSubscriber : public NodeSubscriber {
 public:
  explicit BusNodeSubscriber(std::shared_ptr<NodeBus> bus, int cancel_workers = 4);
  ~BusNodeSubscriber() override;
  BusNodeSubscriber(const BusNodeSubscriber&) = delete;
  BusNodeSubscriber& operator=(const BusNodeSubscriber&) = delete;

  Error Subscribe(const Context& ctx, const std::vector<std::string>& uids,
                  PublishFunc publish) override;
  void WaitCancellations() override;

 private:
  struct Build;
  void EndBuild(Build& build);
  void QueueCancel(std::string uid);

  std::shared_ptr<NodeBus> bus_;
  boost::asio::thread_pool cancellers_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t pending_ = 0;  // cancellations queued or running
  std::list<std::shared_ptr<Build>> builds_;
};

// The subscriber the program installs on the gateway engine: the process-wide
// bus connections through the realtime subscription service.
std::shared_ptr<NodeSubscriber> NewNodeSubscriber();

}  // namespace service::gateway::subscription
