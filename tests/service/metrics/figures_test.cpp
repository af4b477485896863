// Recording of the delivery figures: what a reply or a failure counts as,
// the histogram's buckets, the sparkline's window, the registry's view.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/metrics/figures.h"

namespace service::metrics {
namespace {

using namespace std::chrono_literals;

// A fixed wall-clock time at the start of a sparkline slot.
const SystemClock::time_point kT0{std::chrono::seconds(1'700'000'000)};

size_t Cause(FailureCause c) { return static_cast<size_t>(c); }

TEST(GatewayFigures, RepliesCountBySuccessOrStatusClass) {
  struct Case {
    long status;
    bool sent;
    FailureCause cause;
  };
  const Case cases[] = {
      {200, true, {}},  {204, true, {}},  {299, true, {}},
      {101, false, FailureCause::Status1xx}, {302, false, FailureCause::Status3xx},
      {404, false, FailureCause::Status4xx}, {503, false, FailureCause::Status5xx},
      {199, false, FailureCause::Status1xx}, {600, false, FailureCause::Other},
      {0, false, FailureCause::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    GatewayFigures g;
    g.RecordReply(c.status, 3ms, kT0);
    const auto s = g.Snapshot(kT0);
    EXPECT_EQ(s.sent, c.sent ? 1u : 0u);
    EXPECT_EQ(s.FailureTotal(), c.sent ? 0u : 1u);
    if (!c.sent) {
      EXPECT_EQ(s.failures[Cause(c.cause)], 1u);
    }
    EXPECT_EQ(s.lastStatus, c.status);
    EXPECT_EQ(s.lastSuccessUnix, c.sent ? 1'700'000'000.0 : 0.0);
    EXPECT_EQ(s.lastError.empty(), c.sent);
    EXPECT_EQ(s.DurationCount(), 1u);
  }
}

TEST(GatewayFigures, TransportErrorsKeepTheLastStatusAndABoundedText) {
  GatewayFigures g;
  g.RecordReply(200, 1ms, kT0);
  g.RecordTransportError(std::string(10'000, 'x'), 1ms, kT0 + 1s);
  g.RecordTransportError("POST \"http://h/p\": connection refused", 1ms, kT0 + 2s);
  const auto s = g.Snapshot(kT0 + 2s);
  EXPECT_EQ(s.failures[Cause(FailureCause::Transport)], 2u);
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.lastStatus, 200);  // the last reply there was
  EXPECT_EQ(s.lastError, "POST \"http://h/p\": connection refused");
  EXPECT_EQ(s.lastSuccessUnix, 1'700'000'000.0);

  g.RecordTransportError(std::string(10'000, 'x'), 1ms, kT0 + 3s);
  EXPECT_LE(g.Snapshot(kT0).lastError.size(), 512u);
}

TEST(GatewayFigures, DurationsFallIntoTheBucketWhoseBoundIsNotBelowThem) {
  GatewayFigures g;
  g.RecordReply(200, 1ms, kT0);            // on the first bound: first bucket
  g.RecordReply(200, 1ms + 1ns, kT0);      // just above: second
  g.RecordReply(200, 10s, kT0);            // on the last bound
  g.RecordReply(200, 11s, kT0);            // beyond every bound: +Inf
  g.RecordReply(200, -5ms, kT0);           // a clock step back: first, adds nothing
  const auto s = g.Snapshot(kT0);
  EXPECT_EQ(s.durationBuckets[0], 2u);
  EXPECT_EQ(s.durationBuckets[1], 1u);
  EXPECT_EQ(s.durationBuckets[kSendSecondsBuckets.size() - 1], 1u);
  EXPECT_EQ(s.durationBuckets[kSendSecondsBuckets.size()], 1u);
  EXPECT_EQ(s.DurationCount(), 5u);
  EXPECT_NEAR(s.durationSumSeconds, 0.001 + 0.001 + 10 + 11, 1e-6);
}

TEST(GatewayFigures, SparklineHoldsTheLastTenMinutesOldestFirst) {
  GatewayFigures g;
  g.RecordReply(200, 1ms, kT0);
  g.RecordReply(500, 1ms, kT0 + 5s);     // same slot
  g.RecordReply(200, 1ms, kT0 + 20s);    // two slots later
  g.RecordTransportError("x", 1ms, kT0 + 20s);

  auto s = g.Snapshot(kT0 + 20s);
  ASSERT_EQ(s.spark.size(), kSparkSlots);
  EXPECT_EQ(s.spark.back().slotStartUnix, 1'700'000'020);
  EXPECT_EQ(s.spark.back().sends, 1u);
  EXPECT_EQ(s.spark.back().failures, 1u);
  EXPECT_EQ(s.spark[kSparkSlots - 2].sends + s.spark[kSparkSlots - 2].failures, 0u);
  EXPECT_EQ(s.spark[kSparkSlots - 3].sends, 1u);
  EXPECT_EQ(s.spark[kSparkSlots - 3].failures, 1u);
  for (size_t i = 1; i < s.spark.size(); ++i) {
    EXPECT_EQ(s.spark[i].slotStartUnix - s.spark[i - 1].slotStartUnix, 10);
  }

  // Ten minutes on, the slot of kT0 is reused: its old counts must not show.
  g.RecordReply(200, 1ms, kT0 + 600s);
  s = g.Snapshot(kT0 + 600s);
  EXPECT_EQ(s.spark.back().sends, 1u);
  EXPECT_EQ(s.spark.back().failures, 0u);
  EXPECT_EQ(s.spark[kSparkSlots - 59].sends, 1u);  // kT0 + 20s is still inside
  // Later still, everything has left the window, though the totals stay.
  s = g.Snapshot(kT0 + 2h);
  for (const auto& p : s.spark) EXPECT_EQ(p.sends + p.failures, 0u);
  EXPECT_EQ(s.sent, 3u);
}

TEST(WallTime, MapsASteadyReadingToTheWallClock) {
  const auto wall = WallTime(std::chrono::steady_clock::now());
  EXPECT_LT(std::chrono::abs(wall - SystemClock::now()), 5s);
  EXPECT_EQ(WallTime(std::chrono::steady_clock::now() + 1h) - wall > 59min, true);
}

TEST(Registry, ShowsTheLatestBuildsGatewaysAndKeepsCountingOverRebuilds) {
  Registry r;
  r.Gateway("b")->RecordReply(200, 1ms, kT0);
  r.Gateway("a")->Describe("1", "realData", "http://u:xxxxx@h/", 2);
  EXPECT_TRUE(r.Snapshot(kT0).empty());  // no build yet

  r.SetCurrent({"b", "a", "b"});
  auto s = r.Snapshot(kT0);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "a");
  EXPECT_EQ(s[0].id, "1");
  EXPECT_EQ(s[0].nodes, 2u);
  EXPECT_EQ(s[1].name, "b");

  r.SetCurrent({"a"});
  ASSERT_EQ(r.Snapshot(kT0).size(), 1u);
  r.SetCurrent({"a", "b"});
  EXPECT_EQ(r.Snapshot(kT0)[1].sent, 1u);  // came back with its count
}

// Senders of several gateways record while the routes read.
TEST(Registry, ConcurrentRecordingLosesNothing) {
  Registry r;
  r.SetCurrent({"g0", "g1", "g2"});
  constexpr int kPerThread = 20'000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&r, t] {
      auto g = r.Gateway("g" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 4 == 0) {
          g->RecordTransportError("refused", 1ms, SystemClock::now());
        } else {
          g->RecordReply(i % 4 == 1 ? 500 : 200, 1ms, SystemClock::now());
        }
      }
    });
  }
  std::jthread reader([&r] {
    for (int i = 0; i < 200; ++i) (void)r.Snapshot(SystemClock::now());
  });
  threads.clear();
  reader.join();
  for (const auto& s : r.Snapshot(SystemClock::now())) {
    EXPECT_EQ(s.sent, kPerThread / 2u);
    EXPECT_EQ(s.failures[Cause(FailureCause::Transport)], kPerThread / 4u);
    EXPECT_EQ(s.failures[Cause(FailureCause::Status5xx)], kPerThread / 4u);
    EXPECT_EQ(s.DurationCount(), static_cast<uint64_t>(kPerThread));
  }
}

}  // namespace
}  // namespace service::metrics
