#pragma once
// How long a spooled payload waits before its next attempt: 1 s doubling up
// to 60 s, spread by ±20% so that the nodes of a gateway that all failed at
// once do not all retry at once. An endpoint's own Retry-After is honoured,
// up to the same 60 s.
//
//   auto wait = RetryDelay(/*attempt=*/3, /*retryAfter=*/std::nullopt, Jitter());  // about 4 s
#include <chrono>
#include <optional>

namespace service::gateway {

inline constexpr std::chrono::milliseconds kFirstRetry{1'000};
inline constexpr std::chrono::milliseconds kLongestRetry{60'000};

// attempt counts the failed sends so far (1 after the first failure); jitter
// is a number in [0, 1) that places the wait within ±20%.
std::chrono::milliseconds RetryDelay(int attempt, std::optional<std::chrono::seconds> retryAfter,
                                     double jitter);
// A uniform number in [0, 1) from a generator of the calling thread.
double Jitter();

}  // namespace service::gateway
