#pragma once
// The sending side of a spooled pipeline (delivery.mode "spool"): what the
// pipeline takes is written to its gateway's spool on the taking thread, and
// this pump sends from the spool. A payload leaves the spool only when the
// sender reports it delivered; a passing failure keeps it first in its
// node's order and retries it after a backoff (service/gateway/backoff.h);
// a refusal makes it a dead letter.
//
//   auto pump = std::make_shared<SpooledPump>(setup);
//   pump->Start([] { /* last step, on the pool */ });
//   pump->Take(message);           // on the bus thread: spooled, then the pump wakes
//   pump->TakeRendered(body);      // a batch run's payload
//
// It has no thread: taking, a send's end, a retry falling due and the
// context's end each wake it, and it then runs on the waking thread (the bus
// thread, the sender's, the timers'), never on two threads at once; its
// first run and its last step run on the engine's pool.
//
// Memory stays bounded whatever the spool holds: the pump reads a window of
// the oldest payloads (four per request it may have in flight, 64 to 1,024
// of them, about kWindowBytes at most). A payload waits
// while an earlier one of its node is in flight or waits to be retried; when
// the whole window waits so, later payloads wait for it as well.
//
// A payload the spool could not store (disk full, no permission) is sent
// directly, at most once as without a spool, and counted; up to a queue of
// kDirectQueue of them wait for the pump, more are dropped and counted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "service/base/context.h"
#include "service/gateway/payload_template.h"
#include "service/gateway/send_seam.h"
#include "service/model/data.h"
#include "service/pubsub/pubsub.h"
#include "service/spool/spool.h"

namespace service::gateway {

class Timers;
class WorkPool;

// Counters of one gateway's spooled pipelines, summed over builds.
struct SpooledStats {
  std::atomic<uint64_t> unspooled{0};  // could not be stored: sent directly
  std::atomic<uint64_t> retries{0};    // sends that failed and wait for another attempt
};

class SpooledPump : public std::enable_shared_from_this<SpooledPump> {
 public:
  static constexpr size_t kWindowBytes = size_t{1} << 20;
  static constexpr size_t kDirectQueue = 10;

  struct Setup {
    Context ctx;
    std::string name;
    // Renders stored messages; a batch pipeline stores rendered payloads only.
    std::shared_ptr<const PayloadTemplate> payloadTemplate;
    std::shared_ptr<spool::Spool> spool;
    ReportingSendFunc sender;
    size_t concurrency = 1;
    std::shared_ptr<pubsub::DeliveryStats> stats;
    std::shared_ptr<std::atomic<uint64_t>> renderErrors;
    std::shared_ptr<SpooledStats> spooled;
    WorkPool* pool = nullptr;
    Timers* timers = nullptr;
  };

  explicit SpooledPump(Setup setup);

  // Starts the pump; finish runs once, on the pool, as its last step: after
  // the context ended and every send in flight ended.
  void Start(std::function<void()> finish);
  void Wake();

  // On the taking thread: the message goes to the spool before this returns,
  // or, when the spool fails, to the direct queue. Throws nothing.
  void Take(const model::DataMessage& message);
  // A payload rendered already (a batch run's); true when it was spooled.
  bool TakeRendered(std::string body);
  // Payloads were put into the spool behind the pump's back (a replay).
  void Reread();

 private:
  enum class State { Idle, InFlight, Waiting };
  struct Entry {
    spool::Item item;
    State state = State::Idle;
    int attempts = 0;
    std::chrono::steady_clock::time_point due{};
  };
  struct Ended {
    int64_t seq;  // 0 for a direct payload
    SendOutcome outcome;
  };

  void Run();
  void Drain();
  void Settle(std::vector<Ended> ended);
  void Refill();
  void Dispatch();
  void SendDirect();
  // The body of a stored entry, or nothing when it cannot be rendered (it
  // is then buried).
  std::optional<std::string> BodyOf(Entry& entry);
  void Send(std::string node, std::string body, int64_t seq);
  void WakeAt(std::chrono::steady_clock::time_point when);

  const Setup setup_;
  const size_t windowItems_;
  std::function<void()> finish_;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
  std::atomic<uint64_t> pending_{1};  // held by Start until its first run

  std::mutex mu_;  // guards ended_ and direct_, filled from other threads
  std::vector<Ended> ended_;
  std::deque<model::DataMessage> direct_;

  // The pool's side only (never two runs at once).
  std::deque<Entry> window_;
  size_t windowBytes_ = 0;
  int64_t cursor_ = 0;  // the newest seq read into the window
  std::atomic<uint64_t> appends_{0};  // successful writes to the spool, by anyone
  uint64_t appendsRead_ = 0;          // appends_ as of the last read
  bool readToEnd_ = false;            // the last read found nothing more
  size_t inFlight_ = 0;
  std::chrono::steady_clock::time_point lastExpire_{};
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;
  bool finished_ = false;
};

}  // namespace service::gateway
