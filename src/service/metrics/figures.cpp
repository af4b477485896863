/*
 * Records the outcome of each send per gateway and hands out copies of the figures. Each recorded
 * send updates atomic totals, a duration bucket and a ring of time slots, while texts and settings
 * are kept under a mutex. A snapshot reads the atomics one by one, so it may show part of a send
 * being recorded at that moment. The registry maps names to shared figures and reports those in
 * its current list; replacing that list leaves the other gateways' counts in place.
 */
#include "service/metrics/figures.h"

#include "service/base/redact.h"

#include <algorithm>
#include <numeric>

namespace service::metrics {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

// Slots are numbered from the epoch, so all gateways share the same boundaries. With slots of 10
// seconds, second 1234 falls in slot 123, which begins at 1230.
int64_t SlotIndex(SystemClock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s / kSparkSlot.count();
}
}  // namespace

SystemClock::time_point WallTime(std::chrono::steady_clock::time_point t) {
  // The distance between the clocks is measured once, on the first call. Later corrections of the
  // system clock do not shift the result, and steady times keep their order and spacing.
  static const auto offset = SystemClock::now().time_since_epoch() -
                             std::chrono::steady_clock::now().time_since_epoch();
  return SystemClock::time_point(
      std::chrono::duration_cast<SystemClock::duration>(t.time_since_epoch() + offset));
}

// A cause without its own case shares the label of Other. A new cause needs a case here, or its
// series would have the same labels as that one.
std::string_view CauseLabel(FailureCause cause) {
  switch (cause) {
    case FailureCause::Transport: return "transport";
    case FailureCause::Status1xx: return "1xx";
    case FailureCause::Status3xx: return "3xx";
    case FailureCause::Status4xx: return "4xx";
    case FailureCause::Status5xx: return "5xx";
    default: return "other";
  }
}

// Integer division leaves the class: 404 / 100 is 4. Success has no case because RecordReply asks
// only after IsSuccess has refused the status; 0 or 600 gives Other.
FailureCause CauseOfStatus(long status) {
  switch (status / 100) {
    case 1: return FailureCause::Status1xx;
    case 3: return FailureCause::Status3xx;
    case 4: return FailureCause::Status4xx;
    case 5: return FailureCause::Status5xx;
    default: return FailureCause::Other;
  }
}

uint64_t GatewaySnapshot::FailureTotal() const {
  // The type of the start value is the type of the sum; a plain 0 would add up in int.
  return std::accumulate(failures.begin(), failures.end(), uint64_t{0});
}

uint64_t GatewaySnapshot::DurationCount() const {
  // The buckets are not cumulative here, so their sum is the number of sends observed.
  return std::accumulate(durationBuckets.begin(), durationBuckets.end(), uint64_t{0});
}

void GatewayFigures::Describe(std::string id, std::string mode, std::string url, uint64_t nodes) {
  // One lock for all four fields, so a snapshot shows them from the same call. The counters are
  // untouched, and describing a gateway again does not reset them.
  std::lock_guard lock(mu_);
  id_ = std::move(id);
  mode_ = std::move(mode);
  // Masked here, where the page's figures are kept: no caller can put a
  // secret on it.
  url_ = RedactUrl(url);
  nodes_ = nodes;
}

void GatewayFigures::DescribeSending(int64_t concurrency, bool keepAlive, bool https) {
  std::lock_guard lock(mu_);
  concurrency_ = concurrency;
  keepAlive_ = keepAlive;
  https_ = https;
}

namespace {
// The bucket bounds in nanoseconds, so that a send is placed without
// floating point.
constexpr auto kBoundsNanos = [] {
  std::array<int64_t, kSendSecondsBuckets.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // Adding a half rounds to the nearest nanosecond: a product of 4999999.9999 becomes 5000000,
    // where the bare cast would give 4999999.
    out[i] = static_cast<int64_t>(kSendSecondsBuckets[i] * 1e9 + 0.5);
  }
  return out;
}();
}  // namespace

void GatewayFigures::Observe(std::chrono::nanoseconds took) {
  // A negative duration counts as 0; cast to unsigned, it would add a huge number to the sum.
  const int64_t nanos = std::max<int64_t>(took.count(), 0);
  size_t i = 0;
  while (i < kBoundsNanos.size() && nanos > kBoundsNanos[i]) ++i;
  // A bound belongs to its own bucket, as Prometheus defines it: with a bound of 0.1 s, exactly
  // 100000000 ns stays in that bucket and one more goes to the next. Past the last bound i equals
  // the number of bounds, so buckets_ needs one element more than there are bounds.
  buckets_[i].fetch_add(1, kRelaxed);
  durationSumNanos_.fetch_add(static_cast<uint64_t>(nanos), kRelaxed);
}

// A slot older than the window is reused from zero.
void GatewayFigures::Spark(SystemClock::time_point now, bool failed, std::chrono::nanoseconds took) {
  const int64_t index = SlotIndex(now);
  // The slots form a ring: with 60 of them, periods 65 and 125 both use position 5, and the stored
  // index tells which period the counts belong to.
  Slot& slot = spark_[static_cast<size_t>(index) % kSparkSlots];
  int64_t seen = slot.index.load(kRelaxed);
  // Of several threads entering a new period, the one whose exchange succeeds does the clearing.
  // The comparison with seen keeps a late call from setting the index back to an older period.
  if (seen != index && seen < index &&
      slot.index.compare_exchange_strong(seen, index, std::memory_order_acq_rel)) {
    slot.sends.store(0, kRelaxed);
    slot.failures.store(0, kRelaxed);
    slot.durationNanos.store(0, kRelaxed);
  }
  (failed ? slot.failures : slot.sends).fetch_add(1, kRelaxed);
  slot.durationNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)), kRelaxed);
}

void GatewayFigures::RecordReply(long status, std::chrono::nanoseconds took,
                                 SystemClock::time_point now) {
  Observe(took);
  const bool ok = IsSuccess(status);
  // A success leaves lastError_ alone, so the page still shows the latest failure after recovery,
  // next to a newer lastStatus_.
  if (ok) {
    sent_.fetch_add(1, kRelaxed);
    lastSuccessMillis_.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
        kRelaxed);
  } else {
    failures_[static_cast<size_t>(CauseOfStatus(status))].fetch_add(1, kRelaxed);
  }
  lastStatus_.store(status, kRelaxed);
  Spark(now, !ok, took);
  if (!ok) {
    std::string text = "HTTP status " + std::to_string(status);
    std::lock_guard lock(mu_);
    lastError_ = std::move(text);
  }
}

void GatewayFigures::RecordTransportError(std::string_view text, std::chrono::nanoseconds took,
                                          SystemClock::time_point now) {
  // No reply means no status, so lastStatus_ keeps that of the last reply.
  Observe(took);
  failures_[static_cast<size_t>(FailureCause::Transport)].fetch_add(1, kRelaxed);
  Spark(now, true, took);
  constexpr size_t kMaxErrorText = 512;  // a reply body or a long URL must not grow the page
  // Masked before it is cut, while the URLs in it are whole.
  std::string shown = RedactUrls(text);
  if (shown.size() > kMaxErrorText) shown.resize(kMaxErrorText);
  std::lock_guard lock(mu_);
  lastError_ = std::move(shown);
}

GatewaySnapshot GatewayFigures::Snapshot(SystemClock::time_point now) const {
  GatewaySnapshot s;
  s.sent = sent_.load(kRelaxed);
  for (size_t i = 0; i < failures_.size(); ++i) s.failures[i] = failures_[i].load(kRelaxed);
  for (size_t i = 0; i < buckets_.size(); ++i) s.durationBuckets[i] = buckets_[i].load(kRelaxed);
  s.durationSumSeconds = static_cast<double>(durationSumNanos_.load(kRelaxed)) / 1e9;
  s.lastSuccessUnix = static_cast<double>(lastSuccessMillis_.load(kRelaxed)) / 1e3;
  s.lastStatus = lastStatus_.load(kRelaxed);
  {
    std::lock_guard lock(mu_);
    s.id = id_;
    s.mode = mode_;
    s.url = url_;
    s.nodes = nodes_;
    s.lastError = lastError_;
    s.concurrency = concurrency_;
    s.keepAlive = keepAlive_;
    s.https = https_;
  }
  const int64_t newest = SlotIndex(now);
  uint64_t recentNanos = 0;
  s.spark.reserve(kSparkSlots);
  // The window ends with the current slot: with 60 slots and newest at 200 it runs from 141 to
  // 200, oldest first.
  for (int64_t index = newest - static_cast<int64_t>(kSparkSlots) + 1; index <= newest; ++index) {
    const Slot& slot = spark_[static_cast<size_t>(index) % kSparkSlots];
    SparkPoint p{index * kSparkSlot.count(), 0, 0};
    uint64_t nanos = 0;
    // A different index means nothing was recorded in that period. The point stays at zero but is
    // still added, so the series has no gaps.
    if (slot.index.load(std::memory_order_acquire) == index) {
      p.sends = slot.sends.load(kRelaxed);
      p.failures = slot.failures.load(kRelaxed);
      nanos = slot.durationNanos.load(kRelaxed);
    }
    // The recent slots include the current, unfinished one: with 6 of them and newest at 200, they
    // are 195 to 200.
    if (index > newest - static_cast<int64_t>(kRecentSlots)) {
      s.recentSends += p.sends + p.failures;
      recentNanos += nanos;
    }
    s.spark.push_back(p);
  }
  // Without recent sends there is nothing to divide by, and the mean keeps its default. Failures
  // count as well: three attempts taking 600 ms in all give 0.2 s.
  if (s.recentSends > 0) {
    s.recentMeanSendSeconds = static_cast<double>(recentNanos) / 1e9 / static_cast<double>(s.recentSends);
  }
  return s;
}

std::shared_ptr<GatewayFigures> Registry::Gateway(const std::string& name) {
  std::lock_guard lock(mu_);
  // The lookup inserts a null pointer for a new name, which is filled at once under the same lock.
  // Later calls get the same object, so its counts continue.
  auto& g = gateways_[name];
  if (!g) g = std::make_shared<GatewayFigures>();
  return g;
}

void Registry::SetCurrent(std::vector<std::string> names) {
  // Sorted first because unique drops only adjacent duplicates; a name listed twice would be
  // reported twice.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::lock_guard lock(mu_);
  current_ = std::move(names);
}

std::vector<GatewaySnapshot> Registry::Snapshot(SystemClock::time_point now) const {
  // The pointers are copied under the registry's lock and the figures read after it is released,
  // so a snapshot does not hold up Gateway, and shared ownership keeps the figures alive
  // meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<GatewayFigures>>> shown;
  {
    std::lock_guard lock(mu_);
    for (const auto& name : current_) {
      // A current name for which no figures exist yet is left out, not created.
      if (auto it = gateways_.find(name); it != gateways_.end()) shown.emplace_back(name, it->second);
    }
  }
  std::vector<GatewaySnapshot> out;
  out.reserve(shown.size());
  for (const auto& [name, figures] : shown) {
    out.push_back(figures->Snapshot(now));
    // The figures do not know their name; it is the registry's key and is filled in here.
    out.back().name = name;
  }
  return out;
}

}  // namespace service::metrics
