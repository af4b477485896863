#pragma once
// The platform's realtime data records: the data message of one node, the
// data point of one tag, and the node record carried in a gateway's settings.
// Field order is the JSON member order.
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

// The platform's node (a device instance). The forwarding path reads only ID
// and Uid; every other member is kept as the any-value it was decoded to, so a
// member whose shape the platform changes (or gets wrong) in a part nobody
// here reads cannot fail the whole gateway list. Absent members are null.
struct Node {
  std::string ID;               // "id"
  std::string Uid;              // "uid"
  service::Value Name;          // "name": text
  service::Value Model;         // "model": text
  service::Value Computed;      // "computed": {"auto", "tags", "extraTags"}
  service::Value Device;        // "device": {"driver", "tags", "commands", "settings"}
  service::Value Department;    // "department": list of text
  service::Value Parent;        // "parent": list of text
  service::Value Child;         // "child": list of text
  service::Value Warning;       // "warning": {"restrainWarning", "rules"}
  service::Value Offined;       // "offlined": boolean
  service::Value TimeoutTime;   // "timeoutTime": text
  service::Value ConnectTime;   // "connectTime": text
  service::Value CreateTime;    // "createTime": text
  service::Value Status;        // "status": text
  service::Value Type;          // "type": text
  service::Value Custom;        // "custom": {"intervalTime", "YPMC"}
};

}  // namespace service::model
