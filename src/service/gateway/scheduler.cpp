/*
 * Turns schedule texts into whole-second periods and runs each job on a worker thread of its own.
 * The loop thread, or a caller of DispatchDue, only marks due jobs as pending and wakes their
 * workers, so a slow run holds up no other job. One mutex guards the job tables and the flags of
 * every job and is released while a job runs. A removed job moves to a retired list until its run
 * has ended, and its worker is joined outside the lock.
 */
#include "service/gateway/scheduler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace service::gateway {

namespace {

using std::chrono::seconds;

Scheduler::Clock::time_point FloorSecond(Scheduler::Clock::time_point t) {
  return std::chrono::floor<seconds>(t);
}

// t + period, or nothing when the sum lies beyond the clock's range.
std::optional<Scheduler::Clock::time_point> Later(Scheduler::Clock::time_point t, seconds period) {
  // Compared before adding, because t + period past the maximum would overflow the clock's signed
  // count.
  const auto room = Scheduler::Clock::time_point::max() - t;
  if (period > std::chrono::duration_cast<seconds>(room)) return std::nullopt;
  return t + period;
}

// Runs one job; what it throws is logged, and the job runs again next time.
void RunGuarded(const std::function<void()>& run) {
  // An exception that left the worker's thread function would end the whole program.
  try {
    run();
  } catch (const std::exception& e) {
    logger::Error(fmt::format("定时任务错误: {}", e.what()));
  } catch (...) {
    logger::Error("定时任务错误: unknown exception");
  }
}

// One unit of a Go-style duration, in nanoseconds.
std::optional<long double> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1.0L;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1e3L;
  if (unit == "ms") return 1e6L;
  if (unit == "s") return 1e9L;
  if (unit == "m") return 60e9L;
  if (unit == "h") return 3600e9L;
  return std::nullopt;
}

// Sums number and unit pairs: "1m30s" gives 1 * 60e9 + 30 * 1e9 = 90e9 nanoseconds. The sign is
// read once, in front, and applies to the sum.
Result<long double> ParseDurationNanos(std::string_view text) {
  const std::string quoted = fmt::format("\"{}\"", text);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0.0L;
  if (s.empty()) return Error("time: invalid duration " + quoted);
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return Error("time: invalid duration " + quoted);
    const std::string number(s.substr(0, i));
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) {
      return Error("time: invalid duration " + quoted);
    }
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    if (j == 0) return Error("time: missing unit in duration " + quoted);
    auto unit = UnitNanos(s.substr(0, j));
    if (!unit) {
      return Error(fmt::format("time: unknown unit \"{}\" in duration {}", s.substr(0, j), quoted));
    }
    s.remove_prefix(j);
    total += std::stold(number) * *unit;
  }
  // Keeps the sum just below the int64_t maximum of about 9.22e18; tested before the sign is
  // applied, so both directions share the bound.
  if (total > 9.2e18L) return Error("time: invalid duration " + quoted);
  return negative ? -total : total;
}

}  // namespace

Result<std::chrono::seconds> ParseEvery(std::string_view spec) {
  constexpr std::string_view kEvery = "@every ";
  if (!spec.starts_with(kEvery)) {
    return Error(fmt::format("unsupported schedule \"{}\": only \"@every <duration>\" is read", spec));
  }
  auto nanos = ParseDurationNanos(spec.substr(kEvery.size()));
  if (!nanos) {
    return Error(fmt::format("failed to parse duration {}: {}", spec, nanos.error().text()));
  }
  // Truncated to whole seconds; anything below a second runs every second.
  const auto whole = static_cast<int64_t>(*nanos / 1e9L);
  return seconds(whole < 1 ? 1 : whole);
}

// Held by unique_ptr, so its address stays valid for the worker while ownership moves between the
// job tables.
struct Scheduler::Job {
  JobId id = 0;
  seconds period{1};
  Clock::time_point next;
  std::function<void()> run;
  bool running = false;
  bool pending = false;
  std::condition_variable_any cv;
  std::jthread worker;  // last: joined before the rest goes
};

Scheduler::Scheduler(NowFunc now, bool start) : now_(std::move(now)) {
  if (start) {
    loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
}

Scheduler::~Scheduler() {
  // Stop comes first, so that the loop and the workers see their stop requests. The jobs are moved
  // out under the lock but destroyed after its release: a worker needs mu_ to leave its wait or
  // finish its run, so joining it under the lock would deadlock.
  Stop();
  if (loop_.joinable()) loop_.join();
  std::map<JobId, std::unique_ptr<Job>> jobs;
  std::vector<std::unique_ptr<Job>> retired;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
    retired.swap(retired_);
  }
  // Destroying them joins their workers after any run in progress.
}

Result<Scheduler::JobId> Scheduler::AddFunc(std::string_view spec, std::function<void()> run) {
  auto period = ParseEvery(spec);
  if (!period) return period.error();
  auto job = std::make_unique<Job>();
  job->period = *period;
  job->run = std::move(run);
  std::lock_guard lock(mu_);
  // With a period of 5 s, a job added at 10.7 s is first due at 10 + 5 = 15 s.
  const auto first = Later(FloorSecond(now_()), job->period);
  if (!first) {
    return Error(fmt::format("schedule {}: the first run would lie beyond the clock's range", spec));
  }
  job->id = next_id_++;
  job->next = *first;
  if (!stopped_) {
    Job* raw = job.get();
    job->worker = std::jthread([this, raw](std::stop_token stop) {
      std::unique_lock lk(mu_);
      while (true) {
        // Returns for a pending run or a stop request; the stop is tested first, so a run still
        // pending then is given up.
        raw->cv.wait(lk, stop, [raw] { return raw->pending; });
        if (stop.stop_requested()) return;
        // Cleared before the run, so a due time reached during it can set the flag again for one
        // more run.
        raw->pending = false;
        raw->running = true;
        lk.unlock();
        RunGuarded(raw->run);
        lk.lock();
        raw->running = false;
      }
    });
  }
  const JobId id = job->id;
  jobs_.emplace(id, std::move(job));
  wake_.notify_all();
  return id;
}

void Scheduler::Remove(JobId id) {
  std::vector<std::unique_ptr<Job>> done;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second->worker.request_stop();
    it->second->pending = false;
    // A job may remove itself from inside its run: it is still marked running, so ReapLocked
    // leaves it in retired_ and the worker does not join itself.
    retired_.push_back(std::move(it->second));
    jobs_.erase(it);
    ReapLocked(done);
    wake_.notify_all();
  }
}

void Scheduler::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [id, job] : jobs_) {
    job->pending = false;
    job->worker.request_stop();
  }
  loop_.request_stop();
}

std::optional<Scheduler::Clock::time_point> Scheduler::DispatchDue() {
  // Declared before the lock, so it is destroyed after the unlock and the joins do not hold mu_.
  std::vector<std::unique_ptr<Job>> done;
  std::lock_guard lock(mu_);
  ReapLocked(done);
  return DispatchLocked(now_());
}

std::optional<Scheduler::JobInfo> Scheduler::Info(JobId id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return JobInfo{it->second->next, it->second->running, it->second->pending};
}

size_t Scheduler::Size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::optional<Scheduler::Clock::time_point> Scheduler::DispatchLocked(Clock::time_point now) {
  if (stopped_) return std::nullopt;
  std::optional<Clock::time_point> earliest;
  for (auto& [id, job] : jobs_) {
    // Due times that were missed are not made up: a 5 s job due at 15 s but seen at 17.3 s runs
    // once and is next due at 17 + 5 = 22 s.
    if (job->next <= now) {
      // A run still in progress absorbs this one into its single pending run.
      job->pending = true;
      job->cv.notify_all();
      // Past the clock's range the job is never due again.
      job->next = Later(FloorSecond(now), job->period).value_or(Clock::time_point::max());
    }
    if (!earliest || job->next < *earliest) earliest = job->next;
  }
  return earliest;
}

// Moves out the removed jobs whose worker has no run in progress; the caller
// destroys them (joining the worker) once the lock is released.
void Scheduler::ReapLocked(std::vector<std::unique_ptr<Job>>& out) {
  std::erase_if(retired_, [&out](std::unique_ptr<Job>& job) {
    if (job->running) return false;
    out.push_back(std::move(job));
    return true;
  });
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    std::vector<std::unique_ptr<Job>> done;
    ReapLocked(done);
    if (!done.empty()) {
      // A worker about to exit needs mu_, so the join happens unlocked; the loop then starts over
      // because jobs may have changed meanwhile.
      lk.unlock();
      done.clear();
      lk.lock();
      continue;
    }
    auto next = DispatchLocked(now_());
    // Woken by the next due time, a new job, or Stop.
    const size_t count = jobs_.size();
    const size_t retired = retired_.size();
    auto changed = [&] { return jobs_.size() != count || retired_.size() != retired; };
    if (next) {
      wake_.wait_until(lk, stop, *next, changed);
    } else {
      wake_.wait(lk, stop, changed);
    }
  }
}

}  // namespace service::gateway
