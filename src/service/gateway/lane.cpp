/*
 * Keeps the sends of one pipeline in order per key: Push either claims a key's single place in
 * flight or queues behind it, and Done passes that place on or gives it up. Push does not test the
 * limit, so the caller asks HasRoom first.
 */
#include "service/gateway/lane.h"

#include <algorithm>

namespace service::gateway {

Lane::Lane(size_t limit, size_t perKey) : limit_(std::max<size_t>(limit, 1)), perKey_(perKey) {}

Lane::Pushed Lane::Push(Payload& payload) {
  if (cancelled_) return Pushed::Dropped;
  Key& key = keys_[payload.orderKey];
  if (!key.busy) {
    key.busy = true;
    ++inFlight_;
    return Pushed::Start;
  }
  if (key.waiting.size() >= perKey_) return Pushed::Dropped;
  key.waiting.push_back(std::move(payload));
  ++queued_;
  return Pushed::Queued;
}

std::optional<Payload> Lane::Done(const std::string& orderKey) {
  auto it = keys_.find(orderKey);
  if (it == keys_.end() || !it->second.busy) return std::nullopt;  // not in flight: ignored
  Key& key = it->second;
  if (key.waiting.empty()) {
    // After Cancel the queues are empty, so a late Done lands here.
    keys_.erase(it);
    --inFlight_;
    return std::nullopt;
  }
  // The key's place in flight passes to its next payload.
  Payload next = std::move(key.waiting.front());
  key.waiting.pop_front();
  --queued_;
  return next;
}

size_t Lane::Cancel() {
  cancelled_ = true;
  const size_t dropped = queued_;
  for (auto& [name, key] : keys_) key.waiting.clear();
  queued_ = 0;
  return dropped;
}

}  // namespace service::gateway
