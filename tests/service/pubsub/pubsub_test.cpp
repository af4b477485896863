#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "service/pubsub/pubsub.h"

namespace service::pubsub {
namespace {

using namespace std::chrono_literals;

DataMessage Msg(std::string uid, int64_t time = 0) {
  DataMessage m;
  m.Uid = std::move(uid);
  m.Time = time;
  m.Fields = std::make_shared<const ValueMap>(ValueMap{{"t", Value(1)}});
  return m;
}

TopicFunc ForUid(std::string uid) {
  return [uid](const DataMessage& m) { return m.Uid == uid; };
}

// Guards against a hang: fails instead of blocking the suite.
template <class T>
bool Finishes(std::future<T>& f) {
  return f.wait_for(20s) == std::future_status::ready;
}

TEST(Publisher, FiltersRouteEachMessageAndCopiesShareTheMaps) {
  Publisher pub(100ms, 10);
  auto all = pub.Subscribe();
  auto u1 = pub.SubscribeTopic(ForUid("u1"));
  auto u2 = pub.SubscribeTopic(ForUid("u2"));
  const DataMessage m1 = Msg("u1");
  pub.Publish(m1);
  pub.Publish(Msg("u2"));
  pub.Publish(Msg("u3"));

  EXPECT_EQ(all->Size(), 3u);
  ASSERT_EQ(u1->Size(), 1u);
  ASSERT_EQ(u2->Size(), 1u);
  auto got = u1->TryReceive();
  EXPECT_EQ(got->Uid, "u1");
  EXPECT_EQ(got->Fields.get(), m1.Fields.get());  // no deep copy per subscriber
  EXPECT_EQ(u2->TryReceive()->Uid, "u2");
  EXPECT_FALSE(u1->TryReceive().has_value());
}

TEST(Publisher, FullQueueDropsAfterTimeoutWhileOthersReceiveAtOnce) {
  Publisher pub(5s, 1);
  auto full = pub.Subscribe();
  auto roomy = pub.Subscribe();
  pub.Publish(Msg("u", 1));
  ASSERT_EQ(roomy->TryReceive()->Time, 1);  // full keeps its one message

  auto publish = std::async(std::launch::async, [&] { pub.Publish(Msg("u", 2)); });
  // The subscriber with room has the message while the publish still waits
  // for the full one.
  auto m = roomy->Receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Time, 2);
  EXPECT_EQ(publish.wait_for(0s), std::future_status::timeout);
  // Room appears: the waiting delivery completes and the publish returns.
  EXPECT_EQ(full->TryReceive()->Time, 1);
  ASSERT_TRUE(Finishes(publish));
  EXPECT_EQ(full->TryReceive()->Time, 2);

  // Without room until the timeout the message is lost for that subscriber only.
  Publisher quick(20ms, 1);
  auto stuck = quick.Subscribe();
  auto free = quick.Subscribe();
  quick.Publish(Msg("u", 1));
  free->TryReceive();
  quick.Publish(Msg("u", 2));
  EXPECT_EQ(stuck->Size(), 1u);
  EXPECT_EQ(stuck->TryReceive()->Time, 1);
  EXPECT_EQ(free->TryReceive()->Time, 2);
}

TEST(Publisher, RejectingFilterCostsNoWaitAndNoSubscribersReturnAtOnce) {
  Publisher pub(1h, 1);
  pub.Publish(Msg("nobody"));  // no subscribers
  auto other = pub.SubscribeTopic(ForUid("other"));
  pub.Publish(Msg("other"));  // now full
  auto publish = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) pub.Publish(Msg("mine"));
  });
  ASSERT_TRUE(Finishes(publish)) << "a publish waited on a subscriber whose filter rejects";
  EXPECT_EQ(other->Size(), 1u);
  pub.Close();
}

TEST(Publisher, EvictedSubscriberDrainsThenEnds) {
  Publisher pub(100ms, 10);
  auto sub = pub.Subscribe();
  pub.Publish(Msg("a"));
  pub.Publish(Msg("b"));
  pub.Evict(sub);
  pub.Publish(Msg("c"));
  EXPECT_EQ(pub.SubscriberCount(), 0u);
  EXPECT_EQ(sub->Receive()->Uid, "a");
  EXPECT_EQ(sub->Receive()->Uid, "b");
  EXPECT_FALSE(sub->Receive().has_value());
  EXPECT_TRUE(sub->Closed());

  // Close ends every subscriber; evicting one that is not registered only closes it.
  auto s1 = pub.Subscribe();
  auto s2 = pub.Subscribe();
  pub.Close();
  EXPECT_FALSE(s1->Receive().has_value());
  EXPECT_FALSE(s2->Receive().has_value());
  Publisher other(100ms, 10);
  auto foreign = other.Subscribe();
  pub.Evict(foreign);
  EXPECT_TRUE(foreign->Closed());
  EXPECT_EQ(other.SubscriberCount(), 1u);
}

TEST(Publisher, QueueWithoutCapacityHandsOverToAWaitingReader) {
  Publisher pub(1h, 0);
  auto sub = pub.Subscribe();
  auto reader = std::async(std::launch::async, [&] { return sub->Receive(); });
  pub.Publish(Msg("u"));  // waits until the reader is there, then hands over
  ASSERT_TRUE(Finishes(reader));
  EXPECT_EQ(reader.get()->Uid, "u");

  Publisher quick(10ms, 0);
  auto idle = quick.Subscribe();
  quick.Publish(Msg("u"));  // nobody reads: dropped
  EXPECT_EQ(idle->Size(), 0u);
}

TEST(Publisher, ReceiveEndsWithItsContext) {
  Publisher pub(100ms, 10);
  auto sub = pub.Subscribe();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto reader = std::async(std::launch::async, [&, c = ctx] { return sub->Receive(c); });
  cancel();
  ASSERT_TRUE(Finishes(reader));
  EXPECT_FALSE(reader.get().has_value());
}

TEST(Publisher, SubscribeWaitsForARunningPublish) {
  Publisher pub(1h, 1);
  std::latch delivering(1);
  auto full = pub.SubscribeTopic([&](const DataMessage& m) {
    if (m.Uid == "second") delivering.count_down();
    return true;
  });
  pub.Publish(Msg("first"));
  auto publish = std::async(std::launch::async, [&] { pub.Publish(Msg("second")); });
  delivering.wait();  // the publish holds the lock and waits for room
  auto subscribe = std::async(std::launch::async, [&] {
    pub.Subscribe();
    return full->Size() == 1;  // "second" was delivered before the lock was let go
  });
  // Give a wrongly non-waiting subscribe the chance to return first.
  EXPECT_EQ(subscribe.wait_for(50ms), std::future_status::timeout);
  full->TryReceive();  // room: the publish ends, then the subscribe
  ASSERT_TRUE(Finishes(publish));
  ASSERT_TRUE(Finishes(subscribe));
  EXPECT_TRUE(subscribe.get()) << "subscribe returned before the publish ended";
}

TEST(Publisher, OneTasksPublishesArriveInOrderAcrossConcurrentPublishers) {
  Publisher pub(1h, 4);
  auto sub = pub.Subscribe();
  constexpr int kPerTask = 2000;
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) pub.Publish(Msg(std::to_string(t), i));
    });
  }
  int64_t last[3] = {-1, -1, -1};
  for (int n = 0; n < 3 * kPerTask; ++n) {
    auto m = sub->Receive();
    ASSERT_TRUE(m.has_value());
    const int t = std::stoi(m->Uid);
    EXPECT_GT(m->Time, last[t]) << "task " << t;
    last[t] = m->Time;
  }
  for (auto& last_time : last) EXPECT_EQ(last_time, kPerTask - 1);
}

TEST(Publisher, PublishersWaitingOnSeveralFullQueuesLoseNoWakeUp) {
  // Every publish waits on both queues at times; with an hour of timeout a
  // lost wake-up shows as a hang, not as a drop.
  Publisher pub(1h, 1);
  auto a = pub.Subscribe();
  auto b = pub.Subscribe();
  constexpr int kTasks = 4, kPerTask = 500;
  auto drain = [](SubscriberPtr sub) {
    return std::async(std::launch::async, [sub] {
      int n = 0;
      while (n < kTasks * kPerTask && sub->Receive()) ++n;
      return n;
    });
  };
  auto got_a = drain(a);
  auto got_b = drain(b);
  auto publish = std::async(std::launch::async, [&] {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kPerTask; ++i) pub.Publish(Msg(std::to_string(t), i));
      });
    }
  });
  ASSERT_TRUE(Finishes(publish));
  ASSERT_TRUE(Finishes(got_a));
  ASSERT_TRUE(Finishes(got_b));
  EXPECT_EQ(got_a.get(), kTasks * kPerTask);
  EXPECT_EQ(got_b.get(), kTasks * kPerTask);
}

}  // namespace
}  // namespace service::pubsub
