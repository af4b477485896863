// Realtime pipelines with more than one send in flight, against an
// asynchronous sender whose sends end only when the test says so.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "service/gateway/gateway.h"

namespace service::gateway {
namespace {

using namespace std::chrono_literals;
using model::DataMessage;
using test::Engine;
constexpr auto Message = &test::Numbered;
using test::Label;


// The sender: records each send as it starts; a send of a held key stays in
// flight until Finish, the others end at once (on the pipeline's thread).
class Sends {
 public:
  explicit Sends(std::set<std::string> held = {}, bool holdAll = false)
      : held_(std::move(held)), holdAll_(holdAll) {}

  SendHandlerFunc Handler() {
    return [this](Payload payload, DoneFunc done) {
      std::unique_lock lock(mu_);
      const std::string label = Label(payload);
      started_.push_back(label);
      ++active_[payload.orderKey];
      EXPECT_EQ(active_[payload.orderKey], 1) << "two sends of one node at once: " << label;
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      cv_.notify_all();
      if (holdAll_ || held_.contains(payload.orderKey)) {
        waiting_.push_back({payload.orderKey, std::move(done)});
        return;
      }
      EndLocked(payload.orderKey);
      lock.unlock();
      done();
    };
  }
  // Ends the oldest send of the key still in flight.
  void Finish(const std::string& key) {
    DoneFunc done;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == key; });
      });
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == key; });
      done = std::move(it->second);
      waiting_.erase(it);
      EndLocked(key);
      if (key == releaseKey_) held_.erase(key);
    }
    done();
  }
  // Stops holding the key and ends its send in flight.
  void Release(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      releaseKey_ = key;
    }
    Finish(key);
  }
  std::vector<std::string> WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_.size() >= n; });
    return started_;
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  void EndLocked(const std::string& key) {
    --active_[key];
    --inFlight_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  bool holdAll_;
  std::string releaseKey_;
  std::vector<std::string> started_;
  std::vector<std::pair<std::string, DoneFunc>> waiting_;
  std::map<std::string, int> active_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

std::vector<std::string> Of(const std::vector<std::string>& labels, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& l : labels) {
    if (l.starts_with(key + ":")) out.push_back(l);
  }
  return out;
}

TEST(ConcurrentPipeline, DifferentNodesOverlapUpToTheLimitAndEachNodeKeepsItsOrder) {
  auto engine = Engine(3);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Sends sends({}, /*holdAll=*/true);
  engine->GatewayReceiveData(ctx, {"u1", "u2", "u3", "u4"}, "g", "", "realData", 0, sends.Handler());
  for (const auto& [uid, seq] : std::vector<std::pair<std::string, int>>{
           {"u1", 1}, {"u2", 1}, {"u3", 1}, {"u4", 1}, {"u1", 2}}) {
    engine->publisher().Publish(Message(uid, seq));
  }
  EXPECT_EQ(sends.WaitStarted(3), (std::vector<std::string>{"u1:1", "u2:1", "u3:1"}));
  sends.Finish("u2");  // a credit back: the fourth node goes out
  EXPECT_EQ(sends.WaitStarted(4).back(), "u4:1");
  sends.Finish("u1");  // u1's next payload follows its first
  EXPECT_EQ(sends.WaitStarted(5).back(), "u1:2");
  for (const char* key : {"u3", "u4", "u1"}) sends.Finish(key);
  EXPECT_EQ(sends.MaxInFlight(), 3);
  cancel();
  EXPECT_TRUE(engine->WaitPipelines(10s));
  EXPECT_EQ(sends.Started().size(), 5u);
}

TEST(ConcurrentPipeline, ANodeWhoseSendHangsHoldsUpOnlyItsOwnLaterPayloads) {
  auto engine = Engine(4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Sends sends({"hung"});
  engine->GatewayReceiveData(ctx, {"hung", "u2", "u3"}, "g", "", "realData", 0, sends.Handler());
  engine->publisher().Publish(Message("hung", 1));
  sends.WaitStarted(1);
  for (int seq = 1; seq <= 6; ++seq) {
    engine->publisher().Publish(Message("u2", seq));
    if (seq % 2 == 0) engine->publisher().Publish(Message("hung", seq / 2 + 1));  // hung:2..4
    engine->publisher().Publish(Message("u3", seq));
  }
  // Every payload of the other nodes goes out, in order, while "hung" waits.
  auto started = sends.WaitStarted(13);
  EXPECT_EQ(Of(started, "u2"), (std::vector<std::string>{"u2:1", "u2:2", "u2:3", "u2:4", "u2:5", "u2:6"}));
  EXPECT_EQ(Of(started, "u3"), (std::vector<std::string>{"u3:1", "u3:2", "u3:3", "u3:4", "u3:5", "u3:6"}));
  EXPECT_EQ(Of(started, "hung"), (std::vector<std::string>{"hung:1"}));
  sends.Release("hung");
  started = sends.WaitStarted(16);
  EXPECT_EQ(Of(started, "hung"), (std::vector<std::string>{"hung:1", "hung:2", "hung:3", "hung:4"}));
  cancel();
  EXPECT_TRUE(engine->WaitPipelines(10s));
}

// One send at a time: the messages that arrive during a send wait for room
// and go out in order, each as the send before it ends.
TEST(ConcurrentPipeline, WhatArrivesDuringASendGoesOutWhenItEnds) {
  auto engine = Engine(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Sends sends({}, /*holdAll=*/true);
  engine->GatewayReceiveData(ctx, {"u1", "u2"}, "g", "", "realData", 0, sends.Handler());
  engine->publisher().Publish(Message("u1", 1));
  sends.WaitStarted(1);
  for (const auto& [uid, seq] : std::vector<std::pair<std::string, int>>{{"u2", 1}, {"u1", 2}, {"u2", 2}}) {
    engine->publisher().Publish(Message(uid, seq));
  }
  for (size_t ended = 1; ended <= 3; ++ended) {
    sends.Finish(ended % 2 ? "u1" : "u2");
    sends.WaitStarted(ended + 1);
  }
  sends.Finish("u2");
  EXPECT_EQ(sends.Started(), (std::vector<std::string>{"u1:1", "u2:1", "u1:2", "u2:2"}));
  EXPECT_EQ(sends.MaxInFlight(), 1);
  cancel();
  EXPECT_TRUE(engine->WaitPipelines(10s));
}

TEST(ConcurrentPipeline, EndingTheContextDropsWhatWaitsAndTheSendInFlightCompletes) {
  auto engine = Engine(2);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Sends sends({"u1"});
  engine->GatewayReceiveData(ctx, {"u1", "u2"}, "g", "", "realData", 0, sends.Handler());
  for (int seq = 1; seq <= 3; ++seq) engine->publisher().Publish(Message("u1", seq));
  engine->publisher().Publish(Message("u2", 1));
  // Once u2's payload has gone out, u1:2 and u1:3 wait behind u1:1 (taken
  // in turn, since a credit was free).
  EXPECT_EQ(sends.WaitStarted(2), (std::vector<std::string>{"u1:1", "u2:1"}));
  cancel();
  // The pipeline is not gone while its send is in flight.
  EXPECT_FALSE(engine->WaitPipelines(50ms));
  EXPECT_EQ(engine->RunningPipelines(), 1u);
  sends.Finish("u1");
  EXPECT_TRUE(engine->WaitPipelines(10s));
  EXPECT_EQ(sends.Started(), (std::vector<std::string>{"u1:1", "u2:1"}));
  EXPECT_EQ(engine->Stats()[0].dropped, 2u);
  EXPECT_EQ(engine->publisher().SubscriberCount(), 0u);
}

// A batch pipeline's run lasts until its send has ended, whatever the
// concurrency: runs never overlap, and runs due meanwhile merge into one.
TEST(ConcurrentPipeline, BatchRunsLastUntilTheirSendHasEnded) {
  std::mutex clock_mu;
  auto now = Scheduler::Clock::time_point(1'000'000s);
  auto engine = Engine(8, [&] {
    std::lock_guard lock(clock_mu);
    return now;
  });
  auto advance = [&](std::chrono::seconds to) {
    {
      std::lock_guard lock(clock_mu);
      now = Scheduler::Clock::time_point(to);
    }
    engine->scheduler().DispatchDue();
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DoneFunc> pending;
  size_t sends = 0;
  engine->GatewayReceiveData(ctx, {"u1"}, "b", "", "history", 1, [&](Payload payload, DoneFunc done) {
    EXPECT_EQ(payload.orderKey, "");
    std::lock_guard lock(mu);
    ++sends;
    pending.push_back(std::move(done));
    cv.notify_all();
  });
  auto waitSends = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sends >= n; });
  };
  auto finish = [&] {
    DoneFunc done;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !pending.empty(); });
      done = std::move(pending.front());
      pending.erase(pending.begin());
    }
    done();
  };
  advance(1'000'001s);
  waitSends(1);
  advance(1'000'002s);  // due while the first run's send is in flight
  advance(1'000'003s);
  auto info = engine->scheduler().Info(1);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->running);
  EXPECT_TRUE(info->pending);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sends, 1u);
  }
  finish();  // the merged run follows, once
  waitSends(2);
  finish();
  cancel();
  EXPECT_TRUE(engine->WaitPipelines(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(sends, 2u);
}

}  // namespace
}  // namespace service::gateway
