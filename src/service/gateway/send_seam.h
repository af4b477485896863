#pragma once
// The asynchronous seam between a forwarding pipeline and the program's
// sender. The pipeline hands over a payload with its order key and a Done;
// the sender starts the send and returns at once, and calls Done when the
// send has ended, whatever its outcome, on any thread.
//
//   SendHandlerFunc sender = [](Payload payload, DoneFunc done) {
//     StartSomewhere(std::move(payload.body), [done] { done(); });  // reports its own failures
//   };
//
// Contract:
// - Done is called once per payload (later calls are ignored). A pipeline
//   counts a payload in flight until then: it takes no more messages than its
//   concurrency allows, and a payload of the same order key is handed over
//   only after the one before has ended. So Done returns the pipeline's
//   credit, and the sender's speed is the pipeline's backpressure.
// - The sender is called on the thread that published the message (the bus
//   thread, which every gateway shares) or on the engine's pool: it starts
//   the send and returns, and never waits for the endpoint.
// - Done may be called on the sender's own thread before the sender returns
//   (a blocking sender), or later on another thread; it never blocks, and may
//   hand the sender the next payload of the same key from inside Done.
// - A sender that throws has failed that payload: the pipeline logs the
//   failure and calls Done itself.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace service::gateway {

struct Payload {
  // Payloads of one key are sent one after the other, in order: a realtime
  // pipeline keys them by node uid; a batch pipeline has one key.
  std::string orderKey;
  std::string body;
};

using DoneFunc = std::function<void()>;
using SendHandlerFunc = std::function<void(Payload payload, DoneFunc done)>;

// A spooled pipeline (delivery.mode "spool") needs to know what became of
// each send: the sender judges the outcome, the pipeline acts on it (the
// payload leaves the spool, waits for its next attempt, or becomes a dead
// letter). The rest of the contract is DoneFunc's: one call per payload, on
// any thread, never blocking.
struct SendOutcome {
  enum class Verdict {
    Delivered,  // the endpoint took it
    Retry,      // a passing failure: try again later
    Reject,     // the endpoint refused it for good: a dead letter
  };
  Verdict verdict = Verdict::Delivered;
  long status = 0;    // the reply's status; 0 without a reply
  std::string reply;  // the reply's body, or the error's text
  std::optional<std::chrono::seconds> retryAfter;  // the endpoint's own wish
};

using OutcomeFunc = std::function<void(SendOutcome)>;
using ReportingSendFunc = std::function<void(Payload payload, OutcomeFunc outcome)>;

}  // namespace service::gateway
