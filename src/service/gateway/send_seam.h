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
#include <functional>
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

}  // namespace service::gateway
