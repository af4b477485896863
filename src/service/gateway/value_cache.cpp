#include "service/gateway/value_cache.h"

#include "service/gateway/payload.h"

namespace service::gateway {

void ValueCache::Store(const model::DataMessage& message) {
  if (!message.Fields || message.Fields->empty()) return;
  const int64_t time = DataPointTime(message.Time);
  std::string key;
  std::lock_guard lock(mu_);
  for (const auto& [tag, value] : *message.Fields) {
    key.assign(message.Uid).append("|").append(tag);
    auto [it, inserted] = values_.try_emplace(key);
    it->second.TagId = tag;
    it->second.Uid = message.Uid;
    it->second.Time = time;
    it->second.Value = value;
  }
}

model::RealTimeDataList ValueCache::TakeAll() {
  std::unordered_map<std::string, model::RealTimeData> taken;
  {
    // The whole map changes hands at once, so each key is taken exactly once.
    std::lock_guard lock(mu_);
    taken.swap(values_);
    values_.reserve(taken.size());
  }
  model::RealTimeDataList points;
  points.reserve(taken.size());
  for (auto& [key, point] : taken) points.push_back(std::move(point));
  return points;
}

void ValueCache::Clear() {
  std::lock_guard lock(mu_);
  values_.clear();
}

size_t ValueCache::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

}  // namespace service::gateway
