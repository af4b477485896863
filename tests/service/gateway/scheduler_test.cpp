#include "service/gateway/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace service::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;

// A clock the test moves by hand; the scheduler runs without its own thread
// and dispatches only when the test says so.
struct FakeClock {
  std::mutex mu;
  Clock::time_point now = Clock::time_point(1'000'000s) + 300ms;
  Clock::time_point operator()() {
    std::lock_guard lock(mu);
    return now;
  }
  void Set(Clock::time_point t) {
    std::lock_guard lock(mu);
    now = t;
  }
};

// Counts runs; with hold set, run n finishes only once Release has been
// called n times.
struct RunProbe {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  int released = 0;
  bool hold = false;

  void Run() {
    std::unique_lock lock(mu);
    const int n = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold || released >= n; });
    ++finished;
    cv.notify_all();
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void WaitFinished(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
};

TEST(ParseEvery, PeriodsAndRefusals) {
  struct Case {
    std::string spec;
    long long seconds;  // -1: refused
  };
  const Case cases[] = {
      {"@every 60s", 60},  {"@every 1s", 1},     {"@every 0s", 1},     {"@every -5s", 1},
      {"@every 1m30s", 90}, {"@every 1500ms", 1}, {"@every 2.9s", 2},   {"@every 1h", 3600},
      {"@every 0", 1},      {"@every ", -1},      {"@every 5", -1},     {"@every 5x", -1},
      {"every 5s", -1},     {"* * * * * *", -1},  {"@every s", -1},     {"@every 1..2s", -1},
  };
  for (const auto& c : cases) {
    auto period = ParseEvery(c.spec);
    if (c.seconds < 0) {
      EXPECT_FALSE(period.ok()) << c.spec;
    } else {
      ASSERT_TRUE(period.ok()) << c.spec << ": " << period.error().text();
      EXPECT_EQ(period->count(), c.seconds) << c.spec;
    }
  }
}

TEST(Scheduler, DueTimesFallOnWholeSecondsOnePeriodApart) {
  FakeClock clock;
  Scheduler s([&] { return clock(); }, /*start=*/false);
  RunProbe probe;
  auto id = s.AddFunc("@every 60s", [&] { probe.Run(); });
  ASSERT_TRUE(id.ok());
  // Added at 1000000.3 s: first due at 1000060 s, the sub-second part dropped.
  EXPECT_EQ(s.Info(*id)->next, Clock::time_point(1'000'060s));

  clock.Set(Clock::time_point(1'000'059s) + 999ms);
  s.DispatchDue();
  EXPECT_EQ(probe.Started(), 0);

  // The scheduler wakes late, at 1000060.7 s: the next run is due one period
  // after that moment, again on a whole second.
  clock.Set(Clock::time_point(1'000'060s) + 700ms);
  auto next = s.DispatchDue();
  probe.WaitFinished(1);
  EXPECT_EQ(s.Info(*id)->next, Clock::time_point(1'000'120s));
  EXPECT_EQ(next, Clock::time_point(1'000'120s));
}

TEST(Scheduler, SubSecondIntervalRunsEverySecond) {
  FakeClock clock;
  Scheduler s([&] { return clock(); }, false);
  RunProbe probe;
  auto id = s.AddFunc("@every 0s", [&] { probe.Run(); });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(s.Info(*id)->next, Clock::time_point(1'000'001s));
  for (int i = 1; i <= 3; ++i) {
    clock.Set(Clock::time_point(1'000'000s + std::chrono::seconds(i)));
    s.DispatchDue();
    probe.WaitFinished(i);
  }
  EXPECT_EQ(s.Info(*id)->next, Clock::time_point(1'000'004s));
}

TEST(Scheduler, DueRunsBehindASlowRunMergeIntoOne) {
  FakeClock clock;
  Scheduler s([&] { return clock(); }, false);
  RunProbe probe;
  probe.hold = true;
  auto id = s.AddFunc("@every 1s", [&] { probe.Run(); });
  ASSERT_TRUE(id.ok());

  clock.Set(Clock::time_point(1'000'001s));
  s.DispatchDue();
  probe.WaitStarted(1);
  // Three more ticks while the first run is still sending.
  for (int i = 2; i <= 4; ++i) {
    clock.Set(Clock::time_point(1'000'000s + std::chrono::seconds(i)));
    s.DispatchDue();
  }
  auto info = s.Info(*id);
  EXPECT_TRUE(info->running);
  EXPECT_TRUE(info->pending);
  EXPECT_EQ(probe.Started(), 1) << "runs of one job overlapped";

  // Once the slow run ends exactly one merged run follows (held in turn).
  probe.Release();
  probe.WaitStarted(2);
  info = s.Info(*id);
  EXPECT_TRUE(info->running);
  EXPECT_FALSE(info->pending);
  EXPECT_EQ(probe.Started(), 2);
  probe.Release();
  probe.WaitFinished(2);
}

TEST(Scheduler, RemoveAndStopEndFutureRunsButLetARunFinish) {
  FakeClock clock;
  Scheduler s([&] { return clock(); }, false);
  RunProbe slow, other;
  slow.hold = true;
  auto a = s.AddFunc("@every 1s", [&] { slow.Run(); });
  auto b = s.AddFunc("@every 1s", [&] { other.Run(); });
  ASSERT_TRUE(a.ok() && b.ok());

  clock.Set(Clock::time_point(1'000'001s));
  s.DispatchDue();
  slow.WaitStarted(1);
  other.WaitFinished(1);

  s.Remove(*a);  // does not wait for the run in progress
  EXPECT_FALSE(s.Info(*a).has_value());
  EXPECT_EQ(s.Size(), 1u);
  slow.Release();
  slow.WaitFinished(1);

  s.Stop();
  clock.Set(Clock::time_point(1'000'010s));
  EXPECT_FALSE(s.DispatchDue().has_value());
  EXPECT_EQ(slow.Started(), 1);
  EXPECT_EQ(other.Started(), 1);
}

TEST(Scheduler, RefusedScheduleAddsNothing) {
  Scheduler s;
  auto id = s.AddFunc("@every soon", [] {});
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().text().find("@every soon"), std::string::npos);
  EXPECT_EQ(s.Size(), 0u);
}

// The real clock thread: a job added now runs once its first whole second is
// due. Waits on the run itself, not on a duration.
TEST(Scheduler, OwnThreadStartsDueRuns) {
  RunProbe probe;
  {
    Scheduler s;
    ASSERT_TRUE(s.AddFunc("@every 1s", [&] { probe.Run(); }).ok());
    probe.WaitFinished(1);
  }
  EXPECT_GE(probe.finished, 1);
}

}  // namespace
}  // namespace service::gateway
