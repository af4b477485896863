#pragma once
// The batch pipeline's value cache: the latest data point per node and tag
// (key uid + "|" + tag) since the last batch. Written as messages arrive, emptied
// by batch runs; a value stored while a run takes the cache is either taken
// by that run or stays for the next one.
//
// A batch gateway sees the same nodes and tags run after run, so the slots
// (and the key index) outlive a run: a run takes the slots written since the
// previous one, and a later store only overwrites the time and the value.
// When most slots went unwritten for a run they are all dropped, so a
// changing key set cannot grow the cache without bound.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/model/data.h"

namespace service::gateway {

class ValueCache {
 public:
  // Stores one data point per entry of the message's Fields, replacing what
  // the same node and tag held.
  void Store(const model::DataMessage& message);
  // Removes every entry and returns their data points, in the order their
  // keys were first stored since the previous take.
  model::RealTimeDataList TakeAll();
  void Clear();
  // Entries stored since the last take.
  size_t Size() const;
  // Slots kept for the nodes and tags seen, written since the last take or not.
  size_t Slots() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Slot {
    model::RealTimeData point;
    bool stored = false;  // written since the last take
  };

  void ClearLocked();

  mutable std::mutex mu_;
  std::string key_;  // scratch for building keys
  std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> index_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> stored_;  // slots written since the last take
};

}  // namespace service::gateway
