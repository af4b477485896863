#include "service/gateway/value_cache.h"

#include "service/gateway/payload.h"

namespace service::gateway {

namespace {

// All slots are dropped (and rebuilt by later stores) when there are more
// than kMinSlotsToCompact and a run took fewer than one in kStaleRatio.
constexpr size_t kMinSlotsToCompact = 1024;
constexpr size_t kStaleRatio = 4;

}  // namespace

void ValueCache::Store(const model::DataMessage& message) {
  if (!message.Fields || message.Fields->empty()) return;
  const int64_t time = DataPointTime(message.Time);
  std::lock_guard lock(mu_);
  for (const auto& [tag, value] : *message.Fields) {
    key_.assign(message.Uid).append("|").append(tag);
    uint32_t slot;
    if (auto it = index_.find(std::string_view(key_)); it != index_.end()) {
      slot = it->second;
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back(Slot{{tag, message.Uid, 0, {}}, false});
      index_.emplace(key_, slot);
    }
    Slot& s = slots_[slot];
    // A "|" in a uid or tag can make two pairs share a key: the latest wins.
    if (s.point.TagId != tag) s.point.TagId = tag;
    if (s.point.Uid != message.Uid) s.point.Uid = message.Uid;
    s.point.Time = time;
    s.point.Value = value;
    if (!s.stored) {
      s.stored = true;
      stored_.push_back(slot);
    }
  }
}

model::RealTimeDataList ValueCache::TakeAll() {
  std::lock_guard lock(mu_);
  model::RealTimeDataList points;
  points.reserve(stored_.size());
  for (uint32_t slot : stored_) {
    Slot& s = slots_[slot];
    points.push_back(s.point);
    s.stored = false;
    s.point.Value = Value();  // let go of shared values until the next store
  }
  const size_t taken = stored_.size();
  stored_.clear();
  if (slots_.size() > kMinSlotsToCompact && slots_.size() > kStaleRatio * taken) ClearLocked();
  return points;
}

void ValueCache::Clear() {
  std::lock_guard lock(mu_);
  ClearLocked();
}

void ValueCache::ClearLocked() {
  index_ = {};
  slots_ = {};
  stored_ = {};
}

size_t ValueCache::Size() const {
  std::lock_guard lock(mu_);
  return stored_.size();
}

size_t ValueCache::Slots() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace service::gateway
