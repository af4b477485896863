#pragma once
// Runs every posted task at once on a thread of its own: an idle thread when
// there is one, otherwise a new one. Threads that stay idle for a while end,
// down to a few kept for the next burst. No task ever waits behind another
// one, so a handler that blocks for minutes delays nothing else; the number
// of threads follows the number of tasks running at the same time (for the
// server: at most one per open connection).
//
//   TaskPool pool({.max_threads = 4096, .keep_idle = 4});
//   pool.Post([] { Serve(request); });
//   pool.Stop();   // no new tasks; running ones finish
//   pool.Join();   // waits for them
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace service::http {

class TaskPool {
 public:
  struct Options {
    // Beyond this many threads a task waits for one to come free.
    size_t max_threads = 4096;
    // Idle threads kept when the idle limit passes.
    size_t keep_idle = 4;
    std::chrono::milliseconds idle_limit{30'000};
  };

  explicit TaskPool(Options options);
  ~TaskPool();  // Stop, then Join
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Ignored after Stop. An exception leaving the task is dropped.
  void Post(std::function<void()> task);
  // Takes no new tasks and drops those not yet started; does not wait.
  void Stop();
  // Waits for every thread to end (after Stop); not from a task.
  void Join();

  // Threads alive now, busy or idle.
  size_t Threads() const;

 private:
  using Workers = std::list<std::thread>;
  void Work(Workers::iterator self);
  void SpawnLocked();
  // Joins the threads that have ended; called without the lock.
  void Reap(std::vector<std::thread> ended);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  Workers workers_;
  std::vector<Workers::iterator> ended_;
  size_t alive_ = 0;
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace service::http
