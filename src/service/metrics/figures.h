#pragma once
// Delivery figures: per gateway (what its sender did with each payload) and
// per process (bus traffic, builds). Recording a delivered payload is a
// handful of relaxed atomic operations (a failure also takes a lock for its
// text); reading takes a consistent-enough snapshot for metrics and the
// status page.
//
//   Registry registry;
//   auto g = registry.Gateway("line-1");           // made on first use, kept
//   g->Describe("12", "realData", "http://u:pw@h/p?k=v", 3);  // shown as http://u:xxxxx@h/p?k=xxxxx
//   const auto end = std::chrono::steady_clock::now();
//   g->RecordReply(200, end - start, WallTime(end)); // or RecordTransportError(text, ...)
//   Process().busReceived.fetch_add(1, std::memory_order_relaxed);
//   for (const auto& s : registry.Snapshot(now)) use(s.name, s.sent, s.failures);
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace service::metrics {

using SystemClock = std::chrono::system_clock;

// Upper bounds (seconds) of the send-duration histogram's buckets; +Inf follows.
inline constexpr std::array<double, 12> kSendSecondsBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

// The sparkline: sends and failures per slot of 10 s over the last 10 minutes.
inline constexpr auto kSparkSlot = std::chrono::seconds(10);
inline constexpr size_t kSparkSlots = 60;
// "The last minute" of the recent figures: the newest slots, the current one included.
inline constexpr size_t kRecentSlots = 6;

// The wall-clock time of a steady-clock reading, by the offset between the two
// clocks taken once: one clock read per send instead of two.
SystemClock::time_point WallTime(std::chrono::steady_clock::time_point t);

// Why a send failed: the transport, or the class of the reply's status.
enum class FailureCause { Transport, Status1xx, Status3xx, Status4xx, Status5xx, Other, kCount };
std::string_view CauseLabel(FailureCause cause);
// The cause of a reply status, or nullopt-like Other for nonsense codes; a
// 2xx status is no failure (callers check IsSuccess first).
FailureCause CauseOfStatus(long status);
inline bool IsSuccess(long status) { return status >= 200 && status <= 299; }

struct SparkPoint {
  int64_t slotStartUnix = 0;  // seconds
  uint64_t sends = 0;
  uint64_t failures = 0;
};

struct GatewaySnapshot {
  std::string id, name, mode, url;  // url with any password masked
  uint64_t nodes = 0;
  uint64_t accepted = 0, dropped = 0, renderErrors = 0;  // filled in by the engine's side
  uint64_t sent = 0;                                     // answered with 2xx
  std::array<uint64_t, static_cast<size_t>(FailureCause::kCount)> failures{};
  std::array<uint64_t, kSendSecondsBuckets.size() + 1> durationBuckets{};  // not cumulative
  double durationSumSeconds = 0;
  double lastSuccessUnix = 0;  // 0: never
  long lastStatus = 0;         // 0: no reply yet
  std::string lastError;
  std::vector<SparkPoint> spark;  // oldest first, kSparkSlots points
  // How the gateway sends (DescribeSending).
  int64_t concurrency = 1;
  bool keepAlive = false;
  bool https = false;
  // Sends over about the last minute (the last kRecentSlots spark slots) and
  // their mean duration; 0 without sends.
  uint64_t recentSends = 0;
  double recentMeanSendSeconds = 0;
  // Filled in by the engine's side, over about the last minute: messages
  // offered to the gateway per second, and how many of them were dropped.
  double offeredPerSecond = 0;
  uint64_t recentDropped = 0;
  // Spooled delivery (delivery.mode "spool"), filled in by the driver: what
  // waits in the gateway's spool, and what became of the payloads that did
  // not go through at once.
  struct Spool {
    bool on = false;
    uint64_t payloads = 0, bytes = 0;
    double oldestAgeSeconds = 0;  // 0 when empty
    uint64_t retries = 0;         // failed sends that wait for another attempt
    uint64_t deadLetters = 0;     // kept now
    uint64_t drops = 0;           // dropped by delivery.maxBytes or delivery.maxAge
    uint64_t unspooled = 0;       // could not be stored: sent directly
  } spool;

  uint64_t FailureTotal() const;
  uint64_t DurationCount() const;
};

class GatewayFigures {
 public:
  // What the latest build made of the gateway. The URL's password and query
  // values are kept as "xxxxx", as are those of URLs in an error text.
  void Describe(std::string id, std::string mode, std::string url, uint64_t nodes);
  // How its sender works: requests in flight at most, connections kept alive,
  // an https endpoint.
  void DescribeSending(int64_t concurrency, bool keepAlive, bool https);

  // A reply came: 2xx counts as sent, anything else as a failure by class.
  void RecordReply(long status, std::chrono::nanoseconds took, SystemClock::time_point now);
  // No reply: refused, timed out, TLS, bad URL...
  void RecordTransportError(std::string_view text, std::chrono::nanoseconds took,
                            SystemClock::time_point now);

  GatewaySnapshot Snapshot(SystemClock::time_point now) const;

 private:
  // A slot found holding an older index is reset by whoever records first;
  // a count racing that reset may be lost (a gateway sends from one thread
  // at a time, so only a batch run overlapping a realData send could).
  struct Slot {
    std::atomic<int64_t> index{-1};  // seconds since the epoch / slot length
    std::atomic<uint64_t> sends{0}, failures{0};
    std::atomic<uint64_t> durationNanos{0};  // of the sends and failures
  };
  void Observe(std::chrono::nanoseconds took);
  void Spark(SystemClock::time_point now, bool failed, std::chrono::nanoseconds took);

  std::atomic<uint64_t> sent_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(FailureCause::kCount)> failures_{};
  std::array<std::atomic<uint64_t>, kSendSecondsBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> durationSumNanos_{0};
  std::atomic<int64_t> lastSuccessMillis_{0};
  std::atomic<long> lastStatus_{0};
  std::array<Slot, kSparkSlots> spark_{};

  mutable std::mutex mu_;  // the rest
  std::string id_, mode_, url_;
  uint64_t nodes_ = 0;
  int64_t concurrency_ = 1;
  bool keepAlive_ = false, https_ = false;
  std::string lastError_;
};

// Per process.
struct ProcessFigures {
  std::atomic<uint64_t> busReceived{0};
  std::atomic<uint64_t> busUndecodable{0};
  std::atomic<uint64_t> builds{0};
  std::atomic<uint64_t> failedBuilds{0};
  std::atomic<uint64_t> reloads{0};
  std::atomic<uint64_t> subscribedNodes{0};  // of the latest build
};
// Constant-initialized: counting needs no guard of a function-local static.
inline ProcessFigures gProcessFigures;
inline ProcessFigures& Process() { return gProcessFigures; }

// The gateways' figures by name. A gateway keeps its figures over rebuilds;
// only those of the latest build are shown.
class Registry {
 public:
  std::shared_ptr<GatewayFigures> Gateway(const std::string& name);
  // The names the latest build set up; the others are hidden (kept, so that a
  // gateway that comes back goes on counting).
  void SetCurrent(std::vector<std::string> names);
  // The current gateways, in name order.
  std::vector<GatewaySnapshot> Snapshot(SystemClock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<GatewayFigures>> gateways_;
  std::vector<std::string> current_;
};

}  // namespace service::metrics
