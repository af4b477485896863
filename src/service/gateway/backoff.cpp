/*
 * Computes a retry wait purely from its arguments; the random draw is separate, so equal inputs
 * give equal waits.
 */
#include "service/gateway/backoff.h"

#include <algorithm>
#include <random>

namespace service::gateway {

std::chrono::milliseconds RetryDelay(int attempt, std::optional<std::chrono::seconds> retryAfter,
                                     double jitter) {
  // Zero retries at once, without jitter; a negative value falls through to the doubling.
  if (retryAfter && *retryAfter >= std::chrono::seconds(0)) {
    return std::min<std::chrono::milliseconds>(*retryAfter, kLongestRetry);
  }
  const int doublings = std::clamp(attempt - 1, 0, 6);  // 2^6 s is past the cap already
  const auto base = std::min(kFirstRetry * (int64_t{1} << doublings), kLongestRetry);
  // Applied after the cap, so 60 s becomes 48 to 72 s.
  const double spread = 0.8 + 0.4 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * spread));
}

double Jitter() {
  // Seeded once per thread, so calls need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace service::gateway
