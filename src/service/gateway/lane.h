#pragma once
// The order and the limit of one pipeline's sends, as a plain state machine
// without threads or sockets (the pipeline guards it with its lock):
// at most `limit` payloads in flight, at most one per order key, and per key
// a first-in-first-out queue of up to `perKey` payloads waiting for the one
// in flight. A key with a queue always has a payload in flight, so a payload
// never waits for a free place behind other keys: it starts at once, or waits
// only for its own key.
//
//   Lane lane(/*limit=*/16, /*perKey=*/10);
//   while (lane.HasRoom()) {           // the pipeline's credit
//     Payload p = Next();
//     if (lane.Push(p) == Lane::Pushed::Start) Send(std::move(p));
//   }
//   // when the send of key k has ended:
//   if (auto next = lane.Done(k)) Send(std::move(*next));
//   // when the pipeline ends:
//   dropped += lane.Cancel();          // what waited is dropped; sends in flight end on their own
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "service/gateway/send_seam.h"

namespace service::gateway {

class Lane {
 public:
  enum class Pushed {
    Start,    // in flight now: the caller sends it (the payload stays with the caller)
    Queued,   // waits for the send of its key (moved into the lane)
    Dropped,  // its key's queue is full, or the lane is cancelled
  };

  // A limit below 1 counts as 1.
  Lane(size_t limit, size_t perKey);

  // Whether the pipeline may take another payload: fewer than limit in
  // flight, and not cancelled.
  bool HasRoom() const { return !cancelled_ && inFlight_ < limit_; }
  Pushed Push(Payload& payload);
  // The send of key has ended: the key's next payload, now in flight, if any.
  std::optional<Payload> Done(const std::string& key);
  // Ends the lane: every queued payload is dropped (their number is
  // returned), later pushes are dropped, sends in flight still end with Done.
  size_t Cancel();

  size_t InFlight() const { return inFlight_; }
  size_t Queued() const { return queued_; }
  bool Cancelled() const { return cancelled_; }

 private:
  struct Key {
    bool busy = false;  // one payload of the key in flight
    std::deque<Payload> waiting;
  };
  const size_t limit_;
  const size_t perKey_;
  size_t inFlight_ = 0;
  size_t queued_ = 0;
  bool cancelled_ = false;
  // Only keys with a payload in flight are kept.
  std::unordered_map<std::string, Key> keys_;
};

}  // namespace service::gateway
