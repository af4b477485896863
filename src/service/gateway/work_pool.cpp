/*
 * Runs posted tasks on a fixed set of threads sharing one queue under mu_: Post appends and wakes
 * one waiter, and each worker takes the front task and runs it outside the lock.
 */
#include "service/gateway/work_pool.h"

#include <algorithm>

namespace service::gateway {

WorkPool::WorkPool(size_t threads) {
  // Zero is raised to one, as no posted task would run without a worker.
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Run(stop); });
  }
}

WorkPool::~WorkPool() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(tasks_);
}

void WorkPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkPool::Run(std::stop_token stop) {
  while (true) {
    // Declared inside the loop so a finished task's captures are released before the next wait.
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace service::gateway
