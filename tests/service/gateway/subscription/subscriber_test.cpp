// Node-subscription bookkeeping against a bus stand-in: failures, the
// cancellation of every subscription when its build's context ends, and
// rebuilds that never subscribe a uid twice.
#include "service/gateway/subscription/bus_node_subscriber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/logger/logger.h"

namespace service::gateway::subscription {
namespace {

using ::testing::HasSubstr;

// Records what is subscribed and cancelled; flags a uid subscribed while its
// previous subscription is still active or being cancelled.
class FakeBus : public NodeBus {
 public:
  // The call is recorded before the failure check, so a failing uid shows up in subscribe_calls
  // but never in active. A uid that is already in active makes insert report false, which counts
  // as a double subscription.
  Error Subscribe(const std::string& uid, mq::srv::Handler handler) override {
    std::lock_guard lock(mu);
    subscribe_calls.push_back(uid);
    if (fail.count(uid)) return Error("boom");
    if (!active.insert(uid).second) ++double_subscriptions;
    handlers[uid] = std::move(handler);
    // Runs with mu held, so a hook must not wait for anything that needs the bus, such as Cancel,
    // or it deadlocks.
    if (on_subscribe) on_subscribe(uid);
    return {};
  }
  Error Cancel(const std::string& uid) override {
    // Sleeps before taking the lock: the uid stays in active for the whole delay, and a Subscribe
    // arriving meanwhile can get in and be counted as a double.
    std::this_thread::sleep_for(cancel_delay);
    std::lock_guard lock(mu);
    ++cancelled[uid];
    // Happens even when an error follows; fail_cancel changes only what the caller is told.
    active.erase(uid);
    if (fail_cancel.count(uid)) return Error("gone");
    return {};
  }

  std::mutex mu;
  std::set<std::string> fail, fail_cancel, active;
  std::vector<std::string> subscribe_calls;
  std::map<std::string, int> cancelled;
  std::map<std::string, mq::srv::Handler> handlers;
  std::function<void(const std::string&)> on_subscribe;
  std::chrono::milliseconds cancel_delay{0};
  int double_subscriptions = 0;
};

PublishFunc Discard() {
  return [](const model::DataMessage&) {};
}

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetLevel(logger::Level::Info); }
  void TearDown() override { logger::SetLevel(logger::Level::Error); }
  // Shared with the subscriber under test, so the records can still be read after that subscriber
  // is destroyed.
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
};

TEST_F(Subscriptions, FailureStopsTheListAndEarlierUidsStayUntilTheContextEnds) {
  BusNodeSubscriber sub(bus);
  bus->fail = {"b"};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error e = sub.Subscribe(ctx, {"a", "b", "c"}, Discard());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "订阅节点 b 数据错误:boom");
  EXPECT_EQ(bus->subscribe_calls, (std::vector<std::string>{"a", "b"}));
  sub.WaitCancellations();  // nothing has ended: nothing to wait for
  EXPECT_TRUE(bus->cancelled.empty());

  // Capturing starts before cancel() and stops after WaitCancellations(), so that cancellation
  // lines are caught whichever thread logs them.
  testing::internal::CaptureStdout();
  cancel();
  sub.WaitCancellations();
  std::string out = testing::internal::GetCapturedStdout();
  // Only "a" was ever subscribed: "b" failed and "c" was not tried, so neither may be cancelled.
  EXPECT_EQ(bus->cancelled, (std::map<std::string, int>{{"a", 1}}));
  EXPECT_THAT(out, HasSubstr("取消订阅, a"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("取消订阅, c")));
}

TEST_F(Subscriptions, EveryUidIsCancelledOnceAndFailuresAreLogged) {
  BusNodeSubscriber sub(bus);
  bus->fail_cancel = {"n2"};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(sub.Subscribe(ctx, {"n1", "n2", "n3"}, Discard()));
  testing::internal::CaptureStdout();
  cancel();
  cancel();  // ending twice changes nothing
  sub.WaitCancellations();
  std::string out = testing::internal::GetCapturedStdout();
  // The failure for n2 neither causes a second attempt nor keeps n3 from being cancelled.
  EXPECT_EQ(bus->cancelled, (std::map<std::string, int>{{"n1", 1}, {"n2", 1}, {"n3", 1}}));
  EXPECT_THAT(out, HasSubstr("取消 n2 订阅错误:gone"));
}

TEST_F(Subscriptions, ContextEndingDuringTheBuildCancelsEverythingSubscribed) {
  BusNodeSubscriber sub(bus);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The hook runs inside FakeBus::Subscribe, with the bus mutex held. The join can return only if
  // cancel() does not itself wait for a bus cancellation, which needs that mutex.
  bus->on_subscribe = [&, cancel = cancel](const std::string& uid) {
    if (uid == "u2") std::thread(cancel).join();  // a reload arrives mid-build
  };
  // The context ends while u2 is being subscribed, yet the build reports no error and goes on to
  // u3. All three must still be cancelled, including the one subscribed after the end.
  ASSERT_FALSE(sub.Subscribe(ctx, {"u1", "u2", "u3"}, Discard()));
  sub.WaitCancellations();
  EXPECT_EQ(bus->cancelled, (std::map<std::string, int>{{"u1", 1}, {"u2", 1}, {"u3", 1}}));
  EXPECT_TRUE(bus->active.empty());
}

TEST_F(Subscriptions, RebuildsNeverSubscribeAUidTwice) {
  BusNodeSubscriber sub(bus);
  bus->cancel_delay = std::chrono::milliseconds(2);  // cancellations lag behind
  const std::vector<std::string> uids = {"p1", "p2", "p3", "p4", "p5", "p6"};
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_FALSE(sub.Subscribe(ctx, uids, Discard()));
    cancel();
    // Without this wait the next round would subscribe uids whose cancellation is still in its 2
    // ms sleep, and double_subscriptions would rise.
    sub.WaitCancellations();
  }
  EXPECT_EQ(bus->double_subscriptions, 0);
  EXPECT_TRUE(bus->active.empty());
  for (const auto& uid : uids) EXPECT_EQ(bus->cancelled[uid], 20);
}

TEST_F(Subscriptions, LiveBuildsAreNotWaitedFor) {
  BusNodeSubscriber sub(bus);
  auto [old_ctx, end_old] = Context::WithCancel(Context::Background());
  auto [live_ctx, end_live] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(sub.Subscribe(old_ctx, {"a"}, Discard()));
  ASSERT_FALSE(sub.Subscribe(live_ctx, {"b"}, Discard()));
  end_old();
  sub.WaitCancellations();  // returns although "b" is still subscribed
  EXPECT_EQ(bus->cancelled, (std::map<std::string, int>{{"a", 1}}));
  end_live();
  sub.WaitCancellations();
  EXPECT_EQ(bus->cancelled["b"], 1);
}

// Counts the threads of this process through Linux's /proc, which has one numeric entry per
// thread; the names starting with a dot are "." and "..". Gives 0 if the directory cannot be
// opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(Subscriptions, ThousandsOfUidsCostNoThreadEach) {
  logger::SetLevel(logger::Level::Error);
  BusNodeSubscriber sub(bus);
  std::vector<std::string> uids;
  for (int i = 0; i < 5000; ++i) uids.push_back("node" + std::to_string(i));
  const int before = ThreadCount();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(sub.Subscribe(ctx, uids, Discard()));
  // Measured while all 5000 subscriptions are live. The margin leaves room for a few helper
  // threads but not for one per uid.
  EXPECT_LT(ThreadCount() - before, 10);
  cancel();
  sub.WaitCancellations();
  EXPECT_EQ(bus->cancelled.size(), uids.size());
}

TEST_F(Subscriptions, DestroyingTheSubscriberWithLiveBuildsIsSafe) {
  // Declared outside the block so that the context outlives the subscriber and can end after it.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    BusNodeSubscriber sub(bus);
    ASSERT_FALSE(sub.Subscribe(ctx, {"a"}, Discard()));
  }
  cancel();  // the subscriber is gone: its callback must not run
  // Also shows that the destructor leaves the bus subscriptions alone: "a" was subscribed and
  // nobody cancelled it.
  EXPECT_TRUE(bus->cancelled.empty());
}

}  // namespace
}  // namespace service::gateway::subscription
