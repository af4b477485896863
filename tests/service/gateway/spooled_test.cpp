// Spooled pipelines: what is taken goes to the spool first and leaves it only
// when the sender reports it delivered; failures keep a node's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "service/gateway/gateway.h"
#include "service/spool/directory.h"

namespace service::gateway {
namespace {

using namespace std::chrono_literals;
using model::DataMessage;
using test::Engine;
// A pointer to the shared helper, called with a node and a number; the number comes back as the
// part after the colon in a label such as "u1:3".
constexpr auto Message = &test::Numbered;
using test::Label;
using Verdict = SendOutcome::Verdict;


// The endpoint: answers each send by a script of verdicts per label (the
// last one repeats; Delivered when there is none) and records the sends.
class Endpoint {
 public:
  explicit Endpoint(std::map<std::string, std::vector<Verdict>> script = {},
                    std::chrono::seconds retryAfter = 0s)
      : script_(std::move(script)), retryAfter_(retryAfter) {}

  // The returned function keeps a plain pointer to this Endpoint, so the Endpoint must outlive
  // every pipeline that sends through it. Tests either declare it before the engine, which is then
  // destroyed first, or wait for the pipelines to end.
  ReportingSendFunc Sender() {
    return [this](Payload payload, OutcomeFunc outcome) {
      SendOutcome o;
      {
        std::lock_guard lock(mu_);
        const std::string label = Label(payload);
        sends_.push_back(label);
        // A label without a script gets an empty list here, which the next line reads as
        // Delivered.
        auto& verdicts = script_[label];
        o.verdict = verdicts.empty() ? Verdict::Delivered : verdicts.front();
        // The last verdict stays in place: {Retry, Retry, Delivered} refuses twice and then
        // accepts for good, while {Retry} alone never accepts.
        if (verdicts.size() > 1) verdicts.erase(verdicts.begin());
        o.status = o.verdict == Verdict::Delivered ? 200 : o.verdict == Verdict::Retry ? 503 : 400;
        o.reply = "no";
        o.retryAfter = retryAfter_;  // retries come soon unless the test says otherwise
        // Recorded before the outcome is reported, so WaitDelivered can return while the pipeline
        // has yet to act on it. Checks of the spool or the stats therefore come after
        // WaitPipelines.
        if (o.verdict == Verdict::Delivered) delivered_.push_back(label);
      }
      cv_.notify_all();
      // Called with mu_ released: the outcome may lead straight to the next send on this same
      // thread, which would lock mu_ again and deadlock.
      outcome(std::move(o));
    };
  }
  bool WaitDelivered(size_t n) {
    std::unique_lock lock(mu_);
    // False after ten seconds, so a lost payload fails the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return delivered_.size() >= n; });
  }
  std::vector<std::string> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::vector<std::string> Sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Verdict>> script_;
  const std::chrono::seconds retryAfter_;
  std::vector<std::string> sends_, delivered_;
};

class SpooledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; the removal below
    // clears what an earlier run with the same name may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("spooled-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    spool::Options options;
    options.dir = dir_.string();
    directory_ = std::make_shared<spool::Directory>(options);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<spool::Spool> Spool() {
    auto spool = directory_->Get("7", "line-7");
    EXPECT_TRUE(spool.ok()) << spool.error().text();
    return *spool;
  }

  // The node's labels in the order delivered.
  static std::vector<std::string> OfNode(const std::vector<std::string>& labels, const std::string& node) {
    std::vector<std::string> out;
    for (const auto& l : labels) {
      // The colon is part of the prefix, so node "u1" does not also pick up "u10:1".
      if (l.starts_with(node + ":")) out.push_back(l);
    }
    return out;
  }

  std::filesystem::path dir_;
  // Replaced in the middle of a test to stand for a restart on the same files.
  std::shared_ptr<spool::Directory> directory_;
};

TEST_F(SpooledTest, RetriesKeepEachNodesOrderAndRefusalsBecomeDeadLetters) {
  // u1's first payload fails twice before it goes through, a second apart;
  // u2:2 is refused.
  Endpoint endpoint({{"u1:1", {Verdict::Retry, Verdict::Retry, Verdict::Delivered}},
                     {"u2:2", {Verdict::Reject}}},
                    1s);
  // Declared after the endpoint so that it is destroyed before it. With room for four sends, u2
  // can go on while u1 waits.
  auto engine = Engine(/*concurrency=*/4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto spool = Spool();
  engine->GatewayReceiveSpooled(ctx, {"u1", "u2"}, "line-7", "", "realData", 0, spool,
                                endpoint.Sender());
  for (int i = 1; i <= 5; ++i) {
    engine->publisher().Publish(Message("u1", i));
    engine->publisher().Publish(Message("u2", i));
  }
  // Ten are published and u2:2 is refused, which leaves nine to deliver.
  ASSERT_TRUE(endpoint.WaitDelivered(9));
  const auto delivered = endpoint.Delivered();
  EXPECT_EQ(OfNode(delivered, "u1"), (std::vector<std::string>{"u1:1", "u1:2", "u1:3", "u1:4", "u1:5"}));
  EXPECT_EQ(OfNode(delivered, "u2"), (std::vector<std::string>{"u2:1", "u2:3", "u2:4", "u2:5"}));
  // u2 went on while u1 waited for its retries.
  EXPECT_LT(std::find(delivered.begin(), delivered.end(), "u2:5") - delivered.begin(),
            std::find(delivered.begin(), delivered.end(), "u1:1") - delivered.begin());
  cancel();
  // The last outcome may still be on its way after WaitDelivered; only when the pipeline has ended
  // are the depth and the counters below final.
  ASSERT_TRUE(engine->WaitPipelines(5s));
  EXPECT_EQ(spool->depth().payloads, 0u);
  auto dead = spool->DeadLetters(10, 0);
  ASSERT_TRUE(dead.ok());
  ASSERT_EQ(dead->size(), 1u);
  EXPECT_EQ((*dead)[0].status, 400);
  EXPECT_NE((*dead)[0].body.find("\"seq\":2"), std::string::npos);
  const auto stats = engine->Stats();
  ASSERT_EQ(stats.size(), 1u);
  // The two Retry verdicts for u1:1; the refusal of u2:2 does not count as a retry.
  EXPECT_EQ(stats[0].retries, 2u);
}

TEST_F(SpooledTest, WhatWasNotDeliveredIsSentByTheNextPipeline) {
  {
    // Neither payload can ever be accepted here, so both must still be in the spool when the
    // pipeline is cancelled.
    Endpoint down({{"u1:1", {Verdict::Retry}}, {"u1:2", {Verdict::Retry}}});
    auto engine = Engine(1);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    engine->GatewayReceiveSpooled(ctx, {"u1"}, "line-7", "", "realData", 0, Spool(), down.Sender());
    engine->publisher().Publish(Message("u1", 1));
    engine->publisher().Publish(Message("u1", 2));
    while (down.Sends().size() < 2) std::this_thread::sleep_for(5ms);  // u1:1 retried at least once
    cancel();
    ASSERT_TRUE(engine->WaitPipelines(5s));
  }
  // A new directory: as after a restart.
  spool::Options options;
  options.dir = dir_.string();
  // The block above has already ended the first engine, so the new directory has to find the two
  // payloads in the files rather than in memory.
  directory_ = std::make_shared<spool::Directory>(options);
  Endpoint up;
  auto engine = Engine(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  engine->GatewayReceiveSpooled(ctx, {"u1"}, "line-7", "", "realData", 0, Spool(), up.Sender());
  engine->publisher().Publish(Message("u1", 3));
  ASSERT_TRUE(up.WaitDelivered(3));
  // The stored payloads come before the newly published one, and each arrives once although u1:1
  // was tried several times before.
  EXPECT_EQ(up.Delivered(), (std::vector<std::string>{"u1:1", "u1:2", "u1:3"}));
  cancel();
}

TEST_F(SpooledTest, APayloadTheTemplateFailsOnIsKeptUnrenderedAsADeadLetter) {
  Endpoint endpoint;
  auto engine = Engine(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto spool = Spool();
  // Fails for seq 2 only: a number cannot be indexed.
  const std::string tmpl =
      R"({"seq":{{if eq (printf "%v" (index .Fields "seq")) "2"}}{{index 1 0}}{{end}}{{index .Fields "seq"}}})";
  engine->GatewayReceiveSpooled(ctx, {"u1"}, "line-7", tmpl, "realData", 0, spool, endpoint.Sender());
  for (int i = 1; i <= 3; ++i) engine->publisher().Publish(Message("u1", i));
  // Two, not three: seq 2 fails while it is being rendered and never reaches the endpoint. Since
  // u1:3 comes after it, the failure does not block the node.
  ASSERT_TRUE(endpoint.WaitDelivered(2));
  cancel();
  ASSERT_TRUE(engine->WaitPipelines(5s));
  EXPECT_EQ(endpoint.Delivered(), (std::vector<std::string>{"u1:1", "u1:3"}));
  auto dead = spool->DeadLetters(10, 0);
  ASSERT_TRUE(dead.ok());
  ASSERT_EQ(dead->size(), 1u);
  // No send took place, so there is no reply status, unlike the 400 of a refused payload.
  EXPECT_EQ((*dead)[0].status, 0);
  // The template writes only "seq", so finding "uid" shows that the stored body is the original
  // message.
  EXPECT_NE((*dead)[0].body.find("\"uid\":\"u1\""), std::string::npos) << "kept as the message, not rendered";

  // With the template mended, a replay renders it again.
  ASSERT_TRUE(spool->Replay().ok());
  Endpoint mended;
  // The first context is already cancelled, so the second pipeline needs one of its own.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  engine->GatewayReceiveSpooled(ctx2, {"u1"}, "line-7", R"({"seq":{{index .Fields "seq"}}})",
                                "realData", 0, spool, mended.Sender());
  ASSERT_TRUE(mended.WaitDelivered(1));
  EXPECT_EQ(mended.Delivered(), (std::vector<std::string>{"u1:2"}));
  cancel2();
  ASSERT_TRUE(engine->WaitPipelines(5s));  // before `mended` goes: the engine outlives it
}

TEST_F(SpooledTest, WhatTheSpoolCannotStoreIsSentDirectlyAndCounted) {
  Endpoint endpoint({{"u1:1", {Verdict::Retry}}});  // sent once all the same
  auto engine = Engine(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto spool = Spool();
  spool->Close();  // every write fails from now on, as on a full disk
  engine->GatewayReceiveSpooled(ctx, {"u1"}, "line-7", "", "realData", 0, spool, endpoint.Sender());
  engine->publisher().Publish(Message("u1", 1));
  engine->publisher().Publish(Message("u1", 2));
  // This can only be u1:2, as the script never accepts u1:1. Its arrival also shows that the
  // failed u1:1 did not hold up the node.
  ASSERT_TRUE(endpoint.WaitDelivered(1));
  cancel();
  ASSERT_TRUE(engine->WaitPipelines(5s));
  // Exactly one send each: a payload that was not stored is not tried again, even on a Retry
  // verdict.
  EXPECT_EQ(endpoint.Sends(), (std::vector<std::string>{"u1:1", "u1:2"}));
  const auto stats = engine->Stats();
  ASSERT_EQ(stats.size(), 1u);
  // Both payloads went out without being stored, whether or not the endpoint then accepted them.
  EXPECT_EQ(stats[0].unspooled, 2u);
  EXPECT_EQ(stats[0].retries, 0u);
}

TEST_F(SpooledTest, BatchRunsAreSpooledAndSentInOrder) {
  // A batch belongs to no single node, so its label has nothing before the colon.
  Endpoint endpoint({{":1", {Verdict::Retry, Verdict::Delivered}}});
  // Shared with the clock function, which keeps its own reference for as long as the engine holds
  // it; atomic because other threads may read the time while the test moves it.
  auto now = std::make_shared<std::atomic<int64_t>>(1'000);
  auto engine = Engine(1, [now] { return Scheduler::Clock::time_point(std::chrono::seconds(now->load())); });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The template writes the number of messages in the run: run 1 gathers one and becomes ":1", run
  // 2 gathers two and becomes ":2".
  engine->GatewayReceiveSpooled(ctx, {"u1", "u2"}, "batch", R"({"seq":{{len .}}})", "interval", 1,
                                Spool(), endpoint.Sender());
  for (int run = 1; run <= 2; ++run) {
    for (int i = 0; i < run; ++i) engine->publisher().Publish(Message("u" + std::to_string(i + 1), i));
    // One second is the job's interval, so each step, from 1000 to 1001 and then 1002, makes one
    // run due. The wait below lets run 1 take its message before the messages of run 2 are
    // published.
    now->fetch_add(1);
    engine->scheduler().DispatchDue();
    // The scheduler runs the job on a thread of its own.
    while (endpoint.Sends().size() < static_cast<size_t>(run)) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(endpoint.WaitDelivered(2));
  EXPECT_EQ(endpoint.Delivered(), (std::vector<std::string>{":1", ":2"}));
  cancel();
}

// Many nodes, sends ending on another thread, an endpoint that is down for
// a while: once it is back every payload arrives, each node's in order.
TEST_F(SpooledTest, ABacklogOfManyNodesDrainsWholeAfterAnOutage) {
  constexpr int kNodes = 40, kPerNode = 50;
  // Guards pending, got and delivered. The flag down is atomic instead, because the test clears it
  // without taking the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, OutcomeFunc>> pending;
  std::atomic<bool> down{true};
  std::map<std::string, std::vector<int>> got;
  size_t delivered = 0;
  // Only queues the outcome and returns, so every send ends later, on the endpoint thread, and
  // several can be open at once.
  ReportingSendFunc sender = [&](Payload payload, OutcomeFunc outcome) {
    std::lock_guard lock(mu);
    pending.emplace_back(Label(payload), std::move(outcome));
    cv.notify_all();
  };
  // Declared after the state it uses and before the engine. The engine therefore goes first, while
  // this thread can still answer open sends; the thread is then stopped and joined before the
  // queue and the mutex are destroyed.
  std::jthread endpoint([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // The short timeout lets the loop notice a stop request even when no send is pending.
      if (!cv.wait_for(lock, 5ms, [&] { return !pending.empty(); })) continue;
      auto [label, outcome] = std::move(pending.front());
      pending.pop_front();
      SendOutcome o;
      if (down) {
        o.verdict = Verdict::Retry;
        o.retryAfter = 0s;
      } else {
        // "n12:7" is split into node "n12" and number 7.
        const auto colon = label.find(':');
        got[label.substr(0, colon)].push_back(std::stoi(label.substr(colon + 1)));
        ++delivered;
      }
      // The outcome may call the sender on this thread, and the sender locks mu, so the lock must
      // not be held across the call.
      lock.unlock();
      outcome(std::move(o));
      lock.lock();
      // The one condition variable serves both this loop and the test's final wait, which looks at
      // delivered again on each wake-up.
      cv.notify_all();
    }
  });
  auto engine = Engine(/*concurrency=*/8);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::string> uids;
  for (int n = 0; n < kNodes; ++n) uids.push_back("n" + std::to_string(n));
  engine->GatewayReceiveSpooled(ctx, uids, "line-7", "", "realData", 0, Spool(), sender);
  // Numbers in the outer loop and nodes in the inner one mix the backlog: n0:0, n1:0, up to n39:0,
  // then n0:1.
  for (int i = 0; i < kPerNode; ++i) {
    for (const auto& u : uids) engine->publisher().Publish(Message(u, i));
  }
  // Gives the outage time to cause retries; the checks below hold however many there were.
  std::this_thread::sleep_for(100ms);
  down = false;
  {
    std::unique_lock lock(mu);
    // 40 nodes with 50 payloads each make 2000. The lock stays held for the checks below, since
    // the endpoint thread writes got as well.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return delivered >= size_t{kNodes} * kPerNode; }))
        << delivered << " of " << kNodes * kPerNode;
    for (const auto& u : uids) {
      // The count per node shows a payload lost or delivered twice; the sort check below shows one
      // that overtook another.
      ASSERT_EQ(got[u].size(), size_t{kPerNode}) << u;
      EXPECT_TRUE(std::is_sorted(got[u].begin(), got[u].end())) << u;
    }
  }
  cancel();
}

}  // namespace
}  // namespace service::gateway
