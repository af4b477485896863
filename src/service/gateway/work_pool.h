#pragma once
// A few threads that run posted tasks, for work that waits on events rather
// than on a thread of its own (the realtime pipelines of the engine). Tasks
// run in the order posted, several at once on different threads; a task must
// not block for long, and what it throws is swallowed.
//
//   WorkPool pool(2);
//   pool.Post([] { DrainSomething(); });
//   // ~WorkPool: tasks not yet started are dropped; running ones complete.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

namespace service::gateway {

class WorkPool {
 public:
  explicit WorkPool(size_t threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Post(std::function<void()> task);

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;  // last: stopped and joined first
};

}  // namespace service::gateway
