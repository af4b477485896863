/*
 * Checks the retry delay against a table of attempts, endpoint wishes and jitter values, then
 * checks the range of the random jitter itself. The table passes jitter in as a number, which
 * makes its results exact.
 */
#include "service/gateway/backoff.h"

#include <gtest/gtest.h>

namespace service::gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryDelay, DoublesFromOneSecondToAMinuteWithinTheSpreadAndHonoursRetryAfter) {
  struct Case {
    int attempt;
    std::optional<seconds> retryAfter;
    // From 0 to 1, mapped to a factor from 0.8 to 1.2, so 0.5 leaves the base unchanged.
    double jitter;
    milliseconds want;
  };
  // Attempt 6 gives 1 s doubled five times, 32 s; attempt 7 would give 64 s and is capped at 60 s.
  // The spread comes after the cap, hence 72 s. Attempt 0 counts as the first.
  const Case cases[] = {
      {1, std::nullopt, 0.5, milliseconds(1'000)},   // the middle of the spread is the base
      {2, std::nullopt, 0.5, milliseconds(2'000)},
      {6, std::nullopt, 0.5, milliseconds(32'000)},
      {7, std::nullopt, 0.5, milliseconds(60'000)},  // capped
      {40, std::nullopt, 0.5, milliseconds(60'000)},
      {0, std::nullopt, 0.5, milliseconds(1'000)},
      {1, std::nullopt, 0.0, milliseconds(800)},     // -20%
      {7, std::nullopt, 1.0, milliseconds(72'000)},  // +20% of the cap
      {3, seconds(5), 0.9, milliseconds(5'000)},     // the endpoint's wish, unspread
      {3, seconds(0), 0.9, milliseconds(0)},
      {3, seconds(3'600), 0.9, milliseconds(60'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(c.attempt, c.retryAfter, c.jitter), c.want)
        << "attempt " << c.attempt << " jitter " << c.jitter;
  }
  for (int i = 0; i < 1000; ++i) {
    const double j = Jitter();
    ASSERT_GE(j, 0.0);
    ASSERT_LT(j, 1.0);
  }
}

}  // namespace
}  // namespace service::gateway
