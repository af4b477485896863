#include "service/gateway/subscription/bus_node_subscriber.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <optional>
#include <stop_token>

#include "service/gateway/subscription/receive_handler.h"
#include "service/logger/logger.h"

namespace service::gateway::subscription {

// The subscriptions one Subscribe call made for one context.
struct BusNodeSubscriber::Build {
  std::vector<std::string> uids;  // subscribed and not yet handed to cancellation
  bool ended = false;             // the context has ended
  // Fires on the thread that ends the context: it only queues work.
  std::optional<std::stop_callback<std::function<void()>>> on_end;
};

BusNodeSubscriber::BusNodeSubscriber(std::shared_ptr<NodeBus> bus, int cancel_workers)
    : bus_(std::move(bus)), cancellers_(static_cast<size_t>(cancel_workers < 1 ? 1 : cancel_workers)) {}

BusNodeSubscriber::~BusNodeSubscriber() {
  std::list<std::shared_ptr<Build>> builds;
  {
    std::lock_guard lock(mu_);
    builds.swap(builds_);
  }
  builds.clear();  // deregisters the context callbacks (waits for one running)
  cancellers_.join();
}

Error BusNodeSubscriber::Subscribe(const Context& ctx, const std::vector<std::string>& uids,
                                   PublishFunc publish) {
  auto build = std::make_shared<Build>();
  std::list<std::shared_ptr<Build>> ended;
  {
    std::lock_guard lock(mu_);
    // Records of ended builds hold nothing more; they are dropped outside the
    // lock, as dropping one waits for its callback should that still run.
    for (auto it = builds_.begin(); it != builds_.end();) {
      auto next = std::next(it);
      if ((*it)->ended) ended.splice(ended.end(), builds_, it);
      it = next;
    }
    builds_.push_back(build);
  }
  ended.clear();
  // Registered before the first subscription so that an end during the loop
  // cancels what was subscribed so far; later ones are cancelled as they come.
  Build* raw = build.get();
  build->on_end.emplace(ctx.Token(), std::function<void()>([this, raw] { EndBuild(*raw); }));

  for (const auto& uid : uids) {
    if (Error e = bus_->Subscribe(uid, MakeReceiveHandler(uid, publish))) {
      return Error(fmt::format("订阅节点 {} 数据错误:{}", uid, e.text()));
    }
    std::lock_guard lock(mu_);
    if (build->ended) {
      ++pending_;
      QueueCancel(uid);
    } else {
      build->uids.push_back(uid);
    }
  }
  return {};
}

void BusNodeSubscriber::EndBuild(Build& build) {
  std::lock_guard lock(mu_);
  build.ended = true;
  pending_ += build.uids.size();
  for (auto& uid : build.uids) QueueCancel(std::move(uid));
  build.uids.clear();
}

// Called with mu_ held and pending_ already counting this uid.
void BusNodeSubscriber::QueueCancel(std::string uid) {
  auto cancel = [this, uid = std::move(uid)] {
    try {
      logger::Info("取消订阅, " + uid);
      if (Error e = bus_->Cancel(uid)) {
        logger::Error(fmt::format("取消 {} 订阅错误:{}", uid, e.text()));
      }
    } catch (const std::exception& e) {
      logger::Error(fmt::format("取消 {} 订阅错误:{}", uid, e.what()));
    } catch (...) {
      logger::Error(fmt::format("取消 {} 订阅错误:unknown exception", uid));
    }
    // Counted off whatever happened, or a rebuild would wait for it forever.
    std::lock_guard lock(mu_);
    if (--pending_ == 0) idle_.notify_all();
  };
  try {
    boost::asio::post(cancellers_, std::move(cancel));
  } catch (...) {
    // Could not be queued (out of memory): the bus subscription stays, and
    // nothing waits for it.
    logger::Error("取消订阅错误: cannot queue the cancellation");
    if (--pending_ == 0) idle_.notify_all();
  }
}

void BusNodeSubscriber::WaitCancellations() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

std::shared_ptr<NodeSubscriber> NewNodeSubscriber() {
  return std::make_shared<BusNodeSubscriber>(DefaultNodeBus());
}

}  // namespace service::gateway::subscription
