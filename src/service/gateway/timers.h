#pragma once
// One thread that runs callbacks at given times: the wake-ups of spooled
// pipelines waiting to retry a payload. A callback must be quick (it posts
// work elsewhere); what it throws is swallowed.
//
//   Timers timers;
//   timers.At(std::chrono::steady_clock::now() + 2s, [pump] { pump->Wake(); });
//   // ~Timers: callbacks not yet due are dropped.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace service::gateway {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs fn on the timers' thread at about `when` (at once when it is past).
  void At(Clock::time_point when, std::function<void()> fn);
  // Callbacks not yet run.
  size_t Pending();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace service::gateway
