#pragma once
// The seam between the gateway engine and the message bus: the engine's
// ReceiveMQ hands the node uids of a build to the installed NodeSubscriber,
// which subscribes them on the bus and publishes every arriving data message
// into the engine through the given PublishFunc. The implementation lives in
// service/gateway/subscription; the program installs it on the engine with
// Gateway::SetNodeSubscriber (or passes it to NewGateway).
#include <functional>
#include <string>
#include <vector>

#include "service/base/context.h"
#include "service/base/error.h"
#include "service/model/data.h"

namespace service::gateway {

// Publishes one decoded data message, already stamped with its node's uid, on
// the engine's publisher. Returns once every accepting pipeline has taken the
// message or dropped it. Safe to call from any number of threads at once.
using PublishFunc = std::function<void(const model::DataMessage&)>;

class NodeSubscriber {
 public:
  virtual ~NodeSubscriber() = default;

  // Subscribes the realtime data of every uid, in list order, for as long as
  // ctx lasts. Each payload that arrives for a uid is decoded as a data
  // message, its Uid set to that uid, and handed to publish.
  //
  // On the first failure it returns "订阅节点 %s 数据错误:%s" (uid, bus error)
  // at once: the uids after it are not subscribed, the ones before it stay
  // subscribed until ctx ends. When ctx ends, every subscription made for it
  // is cancelled on the bus by a task of the subscriber's own.
  virtual Error Subscribe(const Context& ctx, const std::vector<std::string>& uids,
                          PublishFunc publish) = 0;

  // Blocks until the cancellation of every subscription whose context has
  // ended has finished on the bus. The driver calls it before a rebuild, so
  // that a uid is never subscribed again while its old subscription is still
  // being cancelled. Subscriptions whose context is still live are not waited
  // for.
  virtual void WaitCancellations() = 0;
};

}  // namespace service::gateway
