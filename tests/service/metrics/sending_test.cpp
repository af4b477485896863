// A gateway's recent send time, its offered rate over the last minute, and
// the advice the status page draws from them.
#include <gtest/gtest.h>

#include "service/metrics/figures.h"
#include "service/metrics/sending.h"

namespace service::metrics {
namespace {

using namespace std::chrono_literals;

// Feeds hand-picked times and counter readings to the figures and the offered window, so no test
// waits for a clock. The first two tests check how the one-minute figures are worked out; the last
// fills a snapshot by hand and checks the advice alone, without any recording before it.
const SystemClock::time_point kT0{std::chrono::seconds(1'700'000'000)};

TEST(SendingFigures, MeanSendTimeCoversTheLastMinuteOnly) {
  GatewayFigures g;
  g.RecordReply(200, 900ms, kT0);            // over a minute before the snapshot
  g.RecordReply(200, 10ms, kT0 + 60s);
  g.RecordTransportError("x", 30ms, kT0 + 65s);
  auto s = g.Snapshot(kT0 + 70s);
  // The failed send counts too: 10 ms and 30 ms make two sends with a mean of 20 ms.
  EXPECT_EQ(s.recentSends, 2u);
  EXPECT_DOUBLE_EQ(s.recentMeanSendSeconds, 0.020);
  s = g.Snapshot(kT0 + 10min);
  EXPECT_EQ(s.recentSends, 0u);
  // With no send left in the minute the mean is plain 0, not a division by zero.
  EXPECT_EQ(s.recentMeanSendSeconds, 0);
}

TEST(SendingFigures, OfferedRateAndDropsAreCountedOverTheLastMinute) {
  OfferedWindow window;
  const auto t0 = OfferedWindow::Clock::time_point(1000s);
  EXPECT_EQ(window.Update("g", 0, 0, t0).offeredPerSecond, 0);  // nothing to compare with yet
  auto r = window.Update("g", 200, 5, t0 + 2s);
  EXPECT_DOUBLE_EQ(r.offeredPerSecond, 100);
  EXPECT_EQ(r.dropped, 5u);
  // Update takes running totals, not increments: the offers grow by 10 a second from 210 to 880,
  // while the drops stay at 5. The rise to 5 drops therefore ages out of the window.
  for (int s = 3; s <= 70; ++s) window.Update("g", 200 + 10 * (s - 2), 5, t0 + std::chrono::seconds(s));
  // Over a minute on: only the last minute's offers count, and no drop.
  r = window.Update("g", 200 + 10 * 69, 5, t0 + 71s);
  EXPECT_NEAR(r.offeredPerSecond, 10, 0.5);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(window.Update("other", 7, 7, t0 + 71s).dropped, 0u);  // each gateway its own
}

TEST(SendingFigures, AdviceForDroppingAndHandshakingGateways) {
  struct Case {
    std::string name;
    double rate, meanSeconds;
    uint64_t dropped;
    int64_t concurrency;
    bool https, keepAlive;
    int64_t needed;
    size_t notes;
  };
  // Needed concurrency is rate times mean seconds, 200 × 0.020 = 4. Where that already fits, as 10
  // × 0.020 = 0.2 does in 4, it is the present setting plus one.
  const Case cases[] = {
      {"drops: rate × latency", 200, 0.020, 50, 1, false, false, 4, 1},
      {"drops though rate × latency fits: one more", 10, 0.020, 3, 4, false, false, 5, 1},
      {"keeps up: no advice", 200, 0.020, 0, 4, false, false, 0, 0},
      {"no sends yet: no advice", 200, 0, 9, 1, false, false, 0, 0},
      {"https without keep-alive pays a handshake each", 5, 0.01, 0, 1, true, false, 0, 1},
      {"https with keep-alive: nothing to say", 5, 0.01, 0, 1, true, true, 0, 0},
      {"both", 100, 0.5, 1, 1, true, false, 50, 2},
  };
  for (const auto& c : cases) {
    GatewaySnapshot g;
    g.offeredPerSecond = c.rate;
    g.recentMeanSendSeconds = c.meanSeconds;
    g.recentDropped = c.dropped;
    g.concurrency = c.concurrency;
    g.https = c.https;
    g.keepAlive = c.keepAlive;
    EXPECT_EQ(NeededConcurrency(g), c.needed) << c.name;
    const auto notes = SendingNotes(g);
    EXPECT_EQ(notes.size(), c.notes) << c.name;
    if (c.needed > 0) {
      // The concurrency advice comes first even when the handshake note is present too, as in the
      // last case.
      EXPECT_NE(notes[0].find("gateway.concurrency = " + std::to_string(c.needed)), std::string::npos)
          << notes[0];
    }
  }
}

}  // namespace
}  // namespace service::metrics
