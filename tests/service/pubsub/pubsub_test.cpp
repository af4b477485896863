#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

TEST(Publisher, FullQueueKeepsTheMessageWaitingInOrderWithoutHoldingThePublish) {
  Publisher pub(1h, 2);
  auto stats = std::make_shared<DeliveryStats>();
  auto full = pub.SubscribeTopic(nullptr, stats);
  auto roomy = pub.Subscribe();
  for (int64_t t = 1; t <= 4; ++t) {
    pub.Publish(Msg("u", t));  // returns at once although full has room for two only
    EXPECT_EQ(roomy->TryReceive()->Time, t);
  }
  EXPECT_EQ(full->Size(), 2u);
  EXPECT_EQ(full->Waiting(), 2u);
  // Each place the reader frees goes to the first message that waits, and a
  // later message never overtakes one that waits.
  EXPECT_EQ(full->TryReceive()->Time, 1);
  pub.Publish(Msg("u", 5));
  for (int64_t t = 2; t <= 5; ++t) EXPECT_EQ(full->TryReceive()->Time, t);
  EXPECT_FALSE(full->TryReceive().has_value());
  EXPECT_EQ(stats->accepted, 5u);
  EXPECT_EQ(stats->dropped, 0u);
}

TEST(Publisher, MessageWithoutRoomInTimeIsDroppedForThatSubscriberOnly) {
  Publisher pub(20ms, 1);
  auto stats = std::make_shared<DeliveryStats>();
  auto stuck = pub.SubscribeTopic(nullptr, stats);
  auto free = pub.Subscribe();
  pub.Publish(Msg("u", 1));
  pub.Publish(Msg("u", 2));
  pub.Publish(Msg("u", 3));
  EXPECT_EQ(free->TryReceive()->Time, 1);
  EXPECT_EQ(free->TryReceive()->Time, 2);
  EXPECT_EQ(free->TryReceive()->Time, 3);
  std::this_thread::sleep_for(60ms);  // past the time of 2 and 3
  EXPECT_EQ(stuck->TryReceive()->Time, 1);
  EXPECT_FALSE(stuck->TryReceive().has_value());
  EXPECT_EQ(stats->accepted, 1u);
  EXPECT_EQ(stats->dropped, 2u);
}

TEST(Publisher, WhatWaitsForAStuckReaderIsBoundedByTheTimeout) {
  Publisher pub(10ms, 10);
  auto stats = std::make_shared<DeliveryStats>();
  auto stuck = pub.SubscribeTopic(nullptr, stats);
  auto other = pub.SubscribeTopic(ForUid("other"));
  auto publish = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) pub.Publish(Msg("u", i));
  });
  ASSERT_TRUE(Finishes(publish));
  std::this_thread::sleep_for(30ms);
  pub.Publish(Msg("u", 1000));
  // The expired ones went as the next message came: one waits, none piles up.
  EXPECT_EQ(stuck->Size(), 10u);
  EXPECT_EQ(stuck->Waiting(), 1u);
  EXPECT_EQ(stats->accepted, 10u);
  EXPECT_EQ(stats->dropped, 990u);
  EXPECT_EQ(other->Size(), 0u);  // a rejecting filter: nothing offered
  // Reading the counters also drops what has expired since.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(stuck->Stats().dropped, 991u);
}

TEST(Publisher, EvictedSubscriberDrainsThenEnds) {
  Publisher pub(1h, 2);
  auto stats = std::make_shared<DeliveryStats>();
  auto sub = pub.SubscribeTopic(nullptr, stats);
  pub.Publish(Msg("a"));
  pub.Publish(Msg("b"));
  pub.Publish(Msg("waits"));
  pub.Evict(sub);
  pub.Publish(Msg("c"));
  EXPECT_EQ(pub.SubscriberCount(), 0u);
  EXPECT_EQ(sub->Receive()->Uid, "a");
  EXPECT_EQ(sub->Receive()->Uid, "b");
  EXPECT_FALSE(sub->Receive().has_value());
  EXPECT_TRUE(sub->Closed());
  EXPECT_EQ(stats->dropped, 1u);  // the one still waiting for room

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
  pub.Publish(Msg("u"));  // waits for the reader, here or on its way
  ASSERT_TRUE(Finishes(reader));
  EXPECT_EQ(reader.get()->Uid, "u");

  Publisher quick(10ms, 0);
  auto idle = quick.Subscribe();
  quick.Publish(Msg("u"));  // nobody reads in time: dropped
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(idle->TryReceive().has_value());
  EXPECT_EQ(idle->Stats().dropped, 1u);
}

// A reader that does not block (it takes with TryReceive when told) hears of
// every message queued or waiting, and of the end of the queue.
TEST(Publisher, ReadyTellsANonBlockingReaderOfEachMessageAndTheEnd) {
  Publisher pub(1h, 1);
  std::atomic<int> ready{0};
  auto sub = pub.SubscribeTopic(ForUid("u1"), nullptr, [&] { ready.fetch_add(1); });
  pub.Publish(Msg("u1", 1));
  pub.Publish(Msg("u2", 2));  // filtered out: no word
  pub.Publish(Msg("u1", 3));  // waits for room
  EXPECT_EQ(ready.load(), 2);
  EXPECT_EQ(sub->TryReceive()->Time, 1);
  EXPECT_EQ(sub->TryReceive()->Time, 3);
  EXPECT_FALSE(sub->TryReceive().has_value());
  pub.Evict(sub);
  EXPECT_EQ(ready.load(), 3);
  EXPECT_TRUE(sub->Closed());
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

TEST(Publisher, ConcurrentPublishersIntoSeveralFullQueuesLoseNothing) {
  // Messages wait for room in both queues at times; with an hour of timeout a
  // lost message or wake-up shows as a hang, not as a drop.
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
