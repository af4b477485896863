#pragma once
// The platform's realtime data records: the data message of one node and the
// data point of one tag. Field order is the JSON member order.
#include <cstdint>
#include <string>
#include <vector>

#include "service/base/value.h"

namespace service::model {

// The realtime data of one node at one moment, as carried on the message bus.
struct DataMessage {
  std::string ModelID;   // "modelId"
  std::string NodeID;    // "nodeId"
  SharedMap Fields;      // "fields": tag id -> value; nullptr when absent
  std::string Uid;       // "uid"
  int64_t Time = 0;      // "time": milliseconds since the epoch; < 1 means none
  SharedMap InputMap;    // "inputMap"; nullptr when absent
};

// One value of one tag of one node.
struct RealTimeData {
  std::string TagId;  // "tagId"
  std::string Uid;    // "uid"
  int64_t Time = 0;   // "time": hundredths of a second since the epoch
  service::Value Value;  // "value"
};

using RealTimeDataList = std::vector<RealTimeData>;

}  // namespace service::model
