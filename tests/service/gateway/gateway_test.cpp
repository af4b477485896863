/*
 * Drives the gateway engine with a fake HTTP transport in place of the platform. Messages enter
 * through publisher().Publish, pass through a pipeline started by GatewayReceiveData and end in a
 * Collector or a handler of the test. Batch pipelines run when the test moves its own clock and
 * calls DispatchDue. Sends happen on other threads, so the tests first wait on a Collector, on log
 * text or on RunningPipelines and then compare results.
 */
#include "service/gateway/gateway.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>

#include "service/logger/logger.h"

namespace service::gateway {
namespace {

using namespace std::chrono_literals;
using model::DataMessage;

// The platform as the engine's API client sees it.
class FakeTransport : public api::v2::Transport {
 public:
  FakeTransport(long status, std::string body) : status_(status), body_(std::move(body)) {}
  // Gives the same reply to every request and records the URL, so a test can check both what was
  // asked and how often.
  Result<api::v2::HttpReply> Send(const api::v2::HttpRequest& request) override {
    std::lock_guard lock(mu_);
    urls_.push_back(request.url);
    return api::v2::HttpReply{status_, "application/json", body_};
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  long status_;
  std::string body_;
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// Collects payloads; can hold the sender to show that sends do not overlap.
class Collector {
 public:
  DataHandlerFunc Handler() {
    return [this](std::string payload) {
      std::unique_lock lock(mu_);
      // Counted before the wait below, so WaitActive can return while the payload is still held.
      ++active_;
      max_active_ = std::max(max_active_, active_);
      cv_.notify_all();
      // The 1-based number of this payload. While holding, it passes once released_ has reached
      // that number: after Release(3) the first three go through and the fourth waits.
      const size_t n = payloads_.size() + 1;
      cv_.wait(lock, [&] { return !hold_ || released_ >= n; });
      // Stored only after the wait, so Count and WaitFor see finished sends and not held ones.
      payloads_.push_back(std::move(payload));
      --active_;
      cv_.notify_all();
    };
  }
  // Waits for at least n payloads and returns a copy of all stored so far, which can be more than
  // n.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return payloads_.size() >= n; });
    return payloads_;
  }
  void WaitActive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ > 0; });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release(size_t n) {
    std::lock_guard lock(mu_);
    // A total and not an increment: a later call must pass a higher number to let more through.
    // Holding itself stays on.
    released_ = n;
    cv_.notify_all();
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return payloads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
  bool hold_ = false;
  size_t released_ = 0;
  int active_ = 0;
  int max_active_ = 0;
};

DataMessage Message(std::string uid, std::string tag, Value value, int64_t time = 1234567) {
  DataMessage m;
  m.Uid = std::move(uid);
  // One field per message, behind a shared pointer to constant data, so copies of the message
  // share the map.
  m.Fields = std::make_shared<const ValueMap>(ValueMap{{std::move(tag), std::move(value)}});
  m.Time = time;
  return m;
}

// An engine whose scheduler only runs when the test dispatches.
std::unique_ptr<Gateway> ManualEngine(std::chrono::nanoseconds timeout = 100ms) {
  // The timeout is how long a message may wait for room in a full pipeline, and 10 is the length
  // of each pipeline's queue; the tests on full pipelines count with both.
  Gateway::Options options;
  options.apiClient = api::v2::NewClient(std::make_shared<FakeTransport>(200, "[]"));
  options.runScheduler = false;
  return Gateway::NewGateway(timeout, 10, std::move(options));
}

// The process log, written to a file for as long as the capture lives.
class LogCapture {
 public:
  LogCapture() {
    // mkstemp writes the final name into path_, which is why that is a writable array and not a
    // pointer to a literal.
    fd_ = ::mkstemp(path_);
    // The stream takes over the descriptor, so the fclose in the destructor closes both.
    log_ = ::fdopen(fd_, "a");
    logger::SetOutput(log_);
  }
  ~LogCapture() {
    // The logger must let go of the stream before it is closed, or a later log line would write to
    // a closed file.
    logger::SetOutput(nullptr);
    std::fclose(log_);
    ::unlink(path_);
  }
  std::string Text() {
    // Without the flush, lines still buffered would be missing from the file read next.
    logger::Flush();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits until the log holds the text.
  void WaitFor(const std::string& text) {
    while (Text().find(text) == std::string::npos) std::this_thread::sleep_for(1ms);
  }

 private:
  char path_[40] = "/tmp/gateway_test_log_XXXXXX";
  int fd_ = -1;
  std::FILE* log_ = nullptr;
};

// Empty when the engine has no figures under that name.
std::optional<PipelineStats> StatsOf(Gateway& engine, const std::string& name) {
  for (const auto& s : engine.Stats()) {
    if (s.gateway == name) return s;
  }
  return std::nullopt;
}

TEST(GatewayEngine, FindGatewayDecodesOrWrapsTheFailure) {
  struct Case {
    long status;
    std::string body;
    std::string error;  // empty: success
  };
  // The second case shows the reply's body trimmed of white space and put after the prefix. The
  // third is broken JSON with status 200; only the prefix is compared, which leaves the decoder's
  // wording open.
  const Case cases[] = {
      {200, R"([{"id":"g1"}])", ""},
      {500, "  boom \n", "查询网关数据错误,boom"},
      {200, "[{", "查询网关数据错误,"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>(c.status, c.body);
    Gateway::Options options;
    options.apiClient = api::v2::NewClient(transport);
    auto engine = Gateway::NewGateway(100ms, 10, options);
    Value records;
    // The target refers to records, so the decoded reply is read from there after the call.
    api::v2::ValueTarget target(records);
    Error err = engine->FindGateway("httpClient", &target);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.text();
      ASSERT_TRUE(records.is_list());
      EXPECT_EQ(records.as_list().size(), 1u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
    }
    // Exactly one request, also for status 500: a failure is not retried.
    ASSERT_EQ(transport->urls().size(), 1u);
    EXPECT_TRUE(transport->urls()[0].ends_with("/gateway/gateway/type/httpClient"))
        << transport->urls()[0];
  }
}

TEST(GatewayEngine, RealtimePipelineSendsEachMessageOfItsNodesInTurn) {
  auto engine = ManualEngine();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Collector sent;
  // Set before the first message is published, so that even that send is caught and held.
  sent.Hold();
  engine->GatewayReceiveData(ctx, {"u1", "u2"}, "g", "", "realData", 0, sent.Handler());
  engine->publisher().Publish(Message("u1", "t", 1));
  sent.WaitActive();
  // While the first send is held, the others queue up behind it.
  engine->publisher().Publish(Message("u3", "t", 3));
  // Node ids match by exact case: "U1" is as foreign to this pipeline as "u3", and neither may
  // show up among the payloads.
  engine->publisher().Publish(Message("U1", "t", 4));
  engine->publisher().Publish(Message("u2", "t", 2));
  // One more than the two payloads expected, so that a message of a foreign node would not be kept
  // back by the collector.
  sent.Release(3);
  auto payloads = sent.WaitFor(2);
  ASSERT_EQ(payloads.size(), 2u);
  // With an empty template the message goes out as this JSON, its time unchanged; a batch shortens
  // the time.
  EXPECT_EQ(payloads[0],
            R"({"modelId":"","nodeId":"","fields":{"t":1},"uid":"u1","time":1234567,"inputMap":null})");
  EXPECT_NE(payloads[1].find(R"("uid":"u2")"), std::string::npos);
  EXPECT_EQ(sent.MaxActive(), 1);

  cancel();
  while (engine->RunningPipelines() != 0) std::this_thread::yield();
  // Once the pipeline has gone, its subscription has gone too, so the message published next
  // reaches nobody.
  EXPECT_EQ(engine->publisher().SubscriberCount(), 0u);
  engine->publisher().Publish(Message("u1", "t", 5));
  EXPECT_EQ(sent.Count(), 2u);
}

TEST(GatewayEngine, BatchPipelineSendsTheCacheEveryTickAndEmptyListsToo) {
  std::mutex clock_mu;
  // Starts a quarter second past a full second. The first run is expected at 1'000'001 s, not at
  // 1'000'001.25 s, which shows that runs fall on whole seconds.
  auto now = Scheduler::Clock::time_point(1'000'000s) + 250ms;
  Gateway::Options options;
  options.apiClient = api::v2::NewClient(std::make_shared<FakeTransport>(200, "[]"));
  options.runScheduler = false;
  options.now = [&] {
    // The scheduler may ask for the time from another thread while the test moves it, hence the
    // mutex.
    std::lock_guard lock(clock_mu);
    return now;
  };
  auto engine = Gateway::NewGateway(100ms, 10, options);
  auto advance = [&](std::chrono::seconds to) {
    {
      std::lock_guard lock(clock_mu);
      now = Scheduler::Clock::time_point(to);
    }
    // Called after the lock is released: reading the clock takes the same mutex, which cannot be
    // locked twice by one thread.
    engine->scheduler().DispatchDue();
  };

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Collector sent;
  // Not exactly "realData": a batch; an interval of -5 runs every second.
  engine->GatewayReceiveData(ctx, {"u1"}, "g", "", "realdata", -5, sent.Handler());
  ASSERT_EQ(engine->scheduler().Size(), 1u);
  EXPECT_EQ(engine->scheduler().Info(1)->next, Scheduler::Clock::time_point(1'000'001s));

  advance(1'000'001s);  // nothing received yet: []
  EXPECT_EQ(sent.WaitFor(1).back(), "[]");

  engine->publisher().Publish(Message("u1", "t1", 21.5, 1234567));
  // Node u9 is not in the pipeline's list, so its value must not appear in any batch.
  engine->publisher().Publish(Message("u9", "t1", 1));
  // The feeder stores asynchronously: tick until the data point shows.
  const std::string want = R"([{"tagId":"t1","uid":"u1","time":123456,"value":21.5}])";
  std::vector<std::string> payloads = sent.WaitFor(1);
  auto t = 1'000'001s;
  // Each tick yields one payload, which is either still empty or the complete data point; anything
  // else fails. The time 1234567 loses its last digit and appears as 123456.
  while (payloads.back() != want) {
    advance(t += 1s);
    payloads = sent.WaitFor(payloads.size() + 1);
    ASSERT_TRUE(payloads.back() == "[]" || payloads.back() == want) << payloads.back();
  }
  advance(t += 1s);  // taken: the next batch is empty again
  // Asking for one more than the payloads seen so far makes sure that this is the batch of the
  // last tick and not an earlier one.
  EXPECT_EQ(sent.WaitFor(payloads.size() + 1).back(), "[]");

  cancel();
  while (engine->RunningPipelines() != 0) std::this_thread::yield();
  // Cancelling the context removes the job from the scheduler as well as the subscription.
  EXPECT_EQ(engine->scheduler().Size(), 0u);
  EXPECT_EQ(engine->publisher().SubscriberCount(), 0u);
}

TEST(GatewayEngine, FailedTemplateSendsNothing) {
  auto engine = ManualEngine();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Collector sent;
  // The range is never closed, so the template cannot be parsed. Pipeline g2 on the same node has
  // no template and shows that the message was delivered.
  engine->GatewayReceiveData(ctx, {"u1"}, "g", "{{range .}}", "realData", 0, sent.Handler());
  engine->GatewayReceiveData(ctx, {"u1"}, "g2", "", "realData", 0, sent.Handler());
  LogCapture log;
  engine->publisher().Publish(Message("u1", "t", 1));
  sent.WaitFor(1);
  // Only the failing pipeline logs; wait for its line, then for nothing more to be sent.
  log.WaitFor("网关 g 启动错误: template: g:1: unexpected EOF");
  cancel();
  while (engine->RunningPipelines() != 0) std::this_thread::yield();
  // The one payload is that of g2; the failing pipeline has added none.
  EXPECT_EQ(sent.Count(), 1u);
}

TEST(GatewayEngine, FullPipelineNeverHoldsThePublisherNorTheOtherPipelines) {
  // With an hour to wait for room, a publish that waited would hang here.
  auto engine = ManualEngine(1h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Collector slow, healthy;
  slow.Hold();
  engine->GatewayReceiveData(ctx, {"u1"}, "slow", "", "realData", 0, slow.Handler());
  engine->GatewayReceiveData(ctx, {"u1"}, "healthy", "", "realData", 0, healthy.Handler());
  engine->publisher().Publish(Message("u1", "t", 0));
  slow.WaitActive();
  // With message 0 held in the sender, these 29 fill the slow pipeline's queue of 10 and leave 19
  // waiting for room.
  for (int i = 1; i < 30; ++i) engine->publisher().Publish(Message("u1", "t", i));
  // The healthy gateway has every message, in order.
  auto payloads = healthy.WaitFor(30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_NE(payloads[i].find(R"("fields":{"t":)" + std::to_string(i) + "}"), std::string::npos);
  }
  // The slow one has its queue of 10 full and the rest waiting, in order.
  slow.Release(30);
  // After the release all 30 arrive in order, so those that waited outside the queue were neither
  // lost nor overtaken.
  payloads = slow.WaitFor(30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_NE(payloads[i].find(R"("fields":{"t":)" + std::to_string(i) + "}"), std::string::npos);
  }
  cancel();
}

TEST(GatewayEngine, MessagesWithoutRoomInTimeAreDroppedAndCountedPerGateway) {
  auto engine = ManualEngine(20ms);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Collector slow, healthy;
  slow.Hold();
  engine->GatewayReceiveData(ctx, {"u1"}, "slow", "", "realData", 0, slow.Handler());
  engine->GatewayReceiveData(ctx, {"u1"}, "healthy", "", "realData", 0, healthy.Handler());
  engine->publisher().Publish(Message("u1", "t", 0));
  // Message 0 must have left the queue before the others are published, otherwise it would take
  // one of the 10 places and the counts below would be off by one.
  slow.WaitActive();  // holds the first message
  for (int i = 1; i < 15; ++i) engine->publisher().Publish(Message("u1", "t", i));
  healthy.WaitFor(15);
  // Three times the 20 ms limit, which gives the engine time to drop the messages and count them.
  std::this_thread::sleep_for(60ms);  // past the time of the four that found no room
  auto s = StatsOf(*engine, "slow");
  ASSERT_TRUE(s);
  // One message in the sender and 10 in the queue make 11 accepted; of the 14 published after the
  // first, 4 are left over and dropped.
  EXPECT_EQ(s->accepted, 11u);
  EXPECT_EQ(s->dropped, 4u);
  auto h = StatsOf(*engine, "healthy");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->accepted, 15u);
  EXPECT_EQ(h->dropped, 0u);
  slow.Release(11);
  EXPECT_EQ(slow.WaitFor(11).size(), 11u);

  // A rebuild's pipeline of the same gateway adds to its figures.
  cancel();
  while (engine->RunningPipelines() != 0) std::this_thread::yield();
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  engine->GatewayReceiveData(ctx2, {"u1"}, "healthy", "", "realData", 0, healthy.Handler());
  engine->publisher().Publish(Message("u1", "t", 15));
  healthy.WaitFor(16);
  // The 15 from the first pipeline plus 1 from the second: the figures belong to the gateway's
  // name and outlive a single pipeline.
  EXPECT_EQ(StatsOf(*engine, "healthy")->accepted, 16u);
  cancel2();
}

TEST(GatewayEngine, SenderThatThrowsIsLoggedAndThePipelinesGoOn) {
  std::mutex clock_mu;
  auto now = Scheduler::Clock::time_point(1'000'000s);
  Gateway::Options options;
  options.apiClient = api::v2::NewClient(std::make_shared<FakeTransport>(200, "[]"));
  options.runScheduler = false;
  options.now = [&] {
    std::lock_guard lock(clock_mu);
    return now;
  };
  auto engine = Gateway::NewGateway(100ms, 10, options);
  LogCapture log;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> sent;
  auto handler = [&](std::string payload) {
    std::lock_guard lock(mu);
    sent.push_back(payload);
    // Throws on the first payload overall, which is the realtime one, and on every empty batch;
    // the second realtime payload goes through.
    if (sent.size() == 1 || payload == "[]") throw std::runtime_error("boom");
  };
  engine->GatewayReceiveData(ctx, {"u1"}, "rt", "", "realData", 0, handler);
  engine->GatewayReceiveData(ctx, {"u9"}, "batch", "", "", 1, handler);  // sends [] every tick
  engine->publisher().Publish(Message("u1", "t", 1));
  // Waiting for the log line makes sure that the failure has been dealt with before the second
  // message tests whether the pipeline goes on.
  log.WaitFor("rt 向服务器发送数据错误: boom");
  engine->publisher().Publish(Message("u1", "t", 2));
  auto count = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  while (count() < 2) std::this_thread::sleep_for(1ms);
  // A batch run that throws leaves the job to run again at the next tick.
  for (auto t : {1'000'001s, 1'000'002s}) {
    {
      std::lock_guard lock(clock_mu);
      now = Scheduler::Clock::time_point(t);
    }
    // Taken before the dispatch, because the run may finish before the loop below first looks.
    const size_t before = count();
    engine->scheduler().DispatchDue();
    while (count() == before) std::this_thread::sleep_for(1ms);
  }
  // Two realtime payloads and one batch from each of the two ticks.
  EXPECT_EQ(count(), 4u);
  EXPECT_NE(log.Text().find("batch 向服务器发送数据错误: boom"), std::string::npos);
  cancel();
}

TEST(GatewayEngine, IntervalTooLargeForTheClockIsRefused) {
  // In nanoseconds the first value is 9.0e18, just below the int64 limit of about 9.22e18, so it
  // fits alone but leaves little room for adding a start time. The second is already too large to
  // convert.
  for (int64_t interval : {int64_t{9'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    auto engine = ManualEngine();
    LogCapture log;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Collector sent;
    engine->GatewayReceiveData(ctx, {"u1"}, "g", "", "", interval, sent.Handler());
    // A refused interval must leave nothing behind: no job in the scheduler and no subscription
    // with the publisher.
    EXPECT_EQ(engine->scheduler().Size(), 0u) << interval;
    EXPECT_EQ(engine->publisher().SubscriberCount(), 0u);
    EXPECT_NE(log.Text().find("网关 g 定时启动错误: "), std::string::npos) << log.Text();
    cancel();
  }
}

TEST(GatewayEngine, ReceiveMQGoesThroughTheInstalledSubscriber) {
  struct FakeSubscriber : NodeSubscriber {
    std::vector<std::string> uids;
    PublishFunc publish;
    int waits = 0;
    Error Subscribe(const Context&, const std::vector<std::string>& u, PublishFunc p) override {
      uids = u;
      // Kept so that the test can later deliver a message the way a real subscriber would.
      publish = std::move(p);
      // Succeeds for up to two nodes and fails for three, so one fake serves both outcomes.
      return u.size() > 2 ? Error("订阅节点 u3 数据错误:down") : Error();
    }
    void WaitCancellations() override { ++waits; }
  };
  auto engine = ManualEngine();
  auto ctx = Context::Background();
  EXPECT_FALSE(engine->ReceiveMQ(ctx, {"u1"}));  // none installed: nothing to do

  auto fake = std::make_shared<FakeSubscriber>();
  engine->SetNodeSubscriber(fake);
  Collector sent;
  auto [pctx, cancel] = Context::WithCancel(ctx);
  engine->GatewayReceiveData(pctx, {"u1"}, "g", "", "realData", 0, sent.Handler());
  EXPECT_FALSE(engine->ReceiveMQ(ctx, {"u1", "u2"}));
  EXPECT_EQ(fake->uids, (std::vector<std::string>{"u1", "u2"}));
  // Goes from the stored function to the engine's publisher and on to pipeline g, which shows that
  // ReceiveMQ connected the two.
  fake->publish(Message("u1", "t", 7));
  EXPECT_NE(sent.WaitFor(1)[0].find(R"("fields":{"t":7})"), std::string::npos);

  // The subscriber's error comes back unchanged, without a prefix from the engine.
  EXPECT_EQ(engine->ReceiveMQ(ctx, {"u1", "u2", "u3"}).text(), "订阅节点 u3 数据错误:down");
  engine->WaitCancellations();
  // The engine passes WaitCancellations on to the subscriber exactly once.
  EXPECT_EQ(fake->waits, 1);
  cancel();
}

}  // namespace
}  // namespace service::gateway
