#pragma once
// The batch pipeline's value cache: the latest data point per node and tag
// (key uid + "|" + tag) since the last batch. Written by the feeder, emptied
// by batch runs; a value stored while a run takes the cache is either taken
// by that run or stays for the next one.
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/model/data.h"

namespace service::gateway {

class ValueCache {
 public:
  // Stores one data point per entry of the message's Fields, replacing what
  // the same node and tag held.
  void Store(const model::DataMessage& message);
  // Removes every entry and returns their data points, in no set order.
  model::RealTimeDataList TakeAll();
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, model::RealTimeData> values_;
};

}  // namespace service::gateway
