/*
 * Runs callbacks at set times on one worker thread, earliest first and one at a time, so a slow
 * callback delays the rest. Destruction waits for a running callback and drops those still queued.
 */
#include "service/gateway/timers.h"

namespace service::gateway {

Timers::Timers() : thread_([this](std::stop_token stop) { Run(stop); }) {}

Timers::~Timers() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Timers::At(Clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(when, std::move(fn));
  }
  changed_.notify_one();
}

size_t Timers::Pending() {
  std::lock_guard lock(mu_);
  return due_.size();
}

void Timers::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto first = due_.begin()->first;
    if (Clock::now() < first) {
      // Wakes early if a sooner timer arrives.
      changed_.wait_until(lock, stop, first, [&] { return due_.begin()->first < first; });
      continue;
    }
    auto fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    // Unlocked so that fn can itself call At or Pending.
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace service::gateway
