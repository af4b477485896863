#pragma once
// The batch pipelines' job scheduler: "@every <duration>" schedules, runs on
// whole seconds, runs of one job never overlap.
//
// Timing: a job is first due one period after it was added and then one
// period after the moment the scheduler woke for its previous run, each time
// rounded down to the whole second. The period is the duration truncated to
// whole seconds, at least one second.
//
// A run that falls due while the previous run of the same job is still in
// progress is merged into one pending run, started as soon as the running one
// ends: a slow endpoint delays the batches but cannot build up a queue of
// them (every run empties its whole cache, so nothing is lost).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "service/base/error.h"

namespace service::gateway {

class Scheduler {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunc = std::function<Clock::time_point()>;
  using JobId = int64_t;

  struct JobInfo {
    Clock::time_point next;  // when the job is next due
    bool running = false;    // a run is in progress
    bool pending = false;    // a due run waits for the running one
  };

  // Starts the scheduler's thread at once. With start = false no thread runs
  // and due jobs are dispatched only by DispatchDue (for tests, with a fake
  // clock in now).
  explicit Scheduler(NowFunc now = &Clock::now, bool start = true);
  // Stops and waits for every run in progress.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; refuses a schedule it cannot read. After Stop it still
  // returns an id, but the job never runs.
  Result<JobId> AddFunc(std::string_view spec, std::function<void()> run);
  // Ends the job's future runs; a run in progress completes. Does not wait.
  void Remove(JobId id);
  // Ends every future run; runs in progress complete. Final.
  void Stop();

  // Starts every job that is due at now(); returns when the next job is due.
  std::optional<Clock::time_point> DispatchDue();
  std::optional<JobInfo> Info(JobId id) const;
  size_t Size() const;

 private:
  struct Job;
  void Loop(std::stop_token stop);
  void ReapLocked(std::vector<std::unique_ptr<Job>>& out);
  std::optional<Clock::time_point> DispatchLocked(Clock::time_point now);

  NowFunc now_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool stopped_ = false;
  JobId next_id_ = 1;
  std::map<JobId, std::unique_ptr<Job>> jobs_;
  std::vector<std::unique_ptr<Job>> retired_;  // removed, run maybe in progress
  std::jthread loop_;                           // last: joined first
};

// Reads "@every <duration>" (Go-style durations: "60s", "1m30s", "500ms",
// "-5s") into the period it gives: whole seconds, at least one.
Result<std::chrono::seconds> ParseEvery(std::string_view spec);

}  // namespace service::gateway
