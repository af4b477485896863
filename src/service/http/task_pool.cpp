#include "service/http/task_pool.h"

#include "service/http/log.h"

namespace service::http {

TaskPool::TaskPool(Options options) : options_(options) {}

TaskPool::~TaskPool() {
  Stop();
  Join();
}

void TaskPool::Post(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own, else a new one.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (alive_ < options_.max_threads) {
      SpawnLocked();
    }
    for (auto it : ended_) ended.push_back(std::move(*it)), workers_.erase(it);
    ended_.clear();
  }
  Reap(std::move(ended));
}

void TaskPool::SpawnLocked() {
  auto self = workers_.emplace(workers_.end());
  ++alive_;
  // The thread takes the lock first thing, so *self is set before it runs.
  *self = std::thread([this, self] { Work(self); });
}

void TaskPool::Work(Workers::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, options_.idle_limit, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) break;
    if (!woken) {
      if (alive_ > options_.keep_idle) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::Error(std::string("request task: ") + e.what());
    } catch (...) {
      log::Error("request task: unknown exception");
    }
    task = nullptr;  // what the task held goes before the lock is taken
    lock.lock();
  }
  --alive_;
  // After Stop, Join takes every thread; before it, the next Post joins this one.
  if (!stopped_) ended_.push_back(self);
}

void TaskPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
}

void TaskPool::Join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    for (auto& t : workers_) all.push_back(std::move(t));
    workers_.clear();
    ended_.clear();
  }
  Reap(std::move(all));
}

void TaskPool::Reap(std::vector<std::thread> ended) {
  for (auto& t : ended)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace service::http
