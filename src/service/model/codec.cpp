/*
 * Converts data messages, realtime data points and node records to and from JSON text. For
 * reading, json::Decode is given a Read function, which passes json::Reader a key table and a
 * callback that picks the member by the key's position in that table. For writing, the Append
 * functions add to the caller's string, so they can be nested, and the Encode functions run them
 * on a fresh one.
 */
#include "service/model/codec.h"

#include <charconv>

#include "service/json/json.h"

namespace service::model {
namespace {

// A key's position here is its case number in ReadDataMessage, so the table and the switch must be
// reordered together.
constexpr std::string_view kDataMessageKeys[] = {"modelId", "nodeId", "fields",
                                                 "uid",     "time",   "inputMap"};
constexpr std::string_view kRealTimeDataKeys[] = {"tagId", "uid", "time", "value"};
// "id" and "uid" must stay at positions 0 and 1, and the other fifteen must follow the order of
// NodeValueMember's array. AppendNode also writes the members in this order.
constexpr std::string_view kNodeKeys[] = {
    "id",      "uid",     "name",     "model",       "computed",    "device",
    "department", "parent", "child",  "warning",     "offlined",    "timeoutTime",
    "connectTime", "createTime", "status", "type",   "custom"};

// The Value members of Node in key order, after ID and Uid.
template <class N>  // Node or const Node
auto* NodeValueMember(N& n, int index) {
  // Taking the type from &n.Name gives pointers to const for a const Node, so ReadNode and
  // AppendNode can share this one list.
  decltype(&n.Name) members[] = {&n.Name,    &n.Model,       &n.Computed,    &n.Device,     &n.Department,
                      &n.Parent,  &n.Child,       &n.Warning,     &n.Offined,    &n.TimeoutTime,
                      &n.ConnectTime, &n.CreateTime, &n.Status,   &n.Type,       &n.Custom};
  // index is a position in kNodeKeys and must be 2 to 16: 10, "offlined", gives members[8], which
  // is Offined.
  return members[index - 2];
}

void AppendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;  // the record keys need no escaping
  out += "\":";
}

void AppendInt(std::string& out, int64_t i) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars always has room and
  // its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

bool ReadDataMessage(json::Reader& r, json::JsonValue v, DataMessage& out) {
  return r.Object(v, "DataMessage", kDataMessageKeys, [&](int field, json::JsonValue fv) {
    switch (field) {
      case 0: return r.String(fv, out.ModelID);
      case 1: return r.String(fv, out.NodeID);
      case 2: return r.Map(fv, out.Fields);
      case 3: return r.String(fv, out.Uid);
      case 4: return r.Int64(fv, out.Time);
      default: return r.Map(fv, out.InputMap);
    }
  });
}

bool ReadRealTimeData(json::Reader& r, json::JsonValue v, RealTimeData& out) {
  return r.Object(v, "RealTimeData", kRealTimeDataKeys, [&](int field, json::JsonValue fv) {
    switch (field) {
      case 0: return r.String(fv, out.TagId);
      case 1: return r.String(fv, out.Uid);
      case 2: return r.Int64(fv, out.Time);
      default: return r.Any(fv, out.Value);
    }
  });
}

bool ReadNode(json::Reader& r, json::JsonValue v, Node& out) {
  return r.Object(v, "Node", kNodeKeys, [&](int field, json::JsonValue fv) {
    switch (field) {
      case 0: return r.String(fv, out.ID);
      case 1: return r.String(fv, out.Uid);
      default: return r.Any(fv, *NodeValueMember(out, field));
    }
  });
}

bool ReadNodeList(json::Reader& r, json::JsonValue v, std::vector<Node>& out) {
  return r.List(v, "[]Node", out, [&](json::JsonValue item, Node& n) { return ReadNode(r, item, n); });
}

Result<DataMessage> DecodeDataMessage(std::string_view json, json::DecodeError* detail) {
  return json::Decode<DataMessage>(json, "DataMessage", ReadDataMessage, detail);
}

Result<RealTimeDataList> DecodeRealTimeDataList(std::string_view json, json::DecodeError* detail) {
  return json::Decode<RealTimeDataList>(
      json, "[]RealTimeData",
      [](json::Reader& r, json::JsonValue v, RealTimeDataList& out) {
        return r.List(v, "[]RealTimeData", out,
                      [&](json::JsonValue item, RealTimeData& d) { return ReadRealTimeData(r, item, d); });
      },
      detail);
}

Result<Node> DecodeNode(std::string_view json, json::DecodeError* detail) {
  return json::Decode<Node>(json, "Node", ReadNode, detail);
}

// The keys are spelled out here instead of taken from kDataMessageKeys, so a renamed key must
// change in both places or the output no longer reads back.
void AppendDataMessage(std::string& out, const DataMessage& m) {
  out += '{';
  AppendKey(out, "modelId", true);
  json::AppendString(out, m.ModelID);
  AppendKey(out, "nodeId");
  json::AppendString(out, m.NodeID);
  AppendKey(out, "fields");
  json::AppendMap(out, m.Fields);
  AppendKey(out, "uid");
  json::AppendString(out, m.Uid);
  AppendKey(out, "time");
  AppendInt(out, m.Time);
  AppendKey(out, "inputMap");
  json::AppendMap(out, m.InputMap);
  out += '}';
}

// Time goes out in its own unit, hundredths of a second, while a DataMessage carries milliseconds;
// nothing here converts between them.
void AppendRealTimeData(std::string& out, const RealTimeData& d) {
  out += '{';
  AppendKey(out, "tagId", true);
  json::AppendString(out, d.TagId);
  AppendKey(out, "uid");
  json::AppendString(out, d.Uid);
  AppendKey(out, "time");
  AppendInt(out, d.Time);
  AppendKey(out, "value");
  json::AppendValue(out, d.Value);
  out += '}';
}

void AppendRealTimeDataList(std::string& out, const RealTimeDataList& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each point but the first, so an empty list comes out as [].
    if (i) out += ',';
    AppendRealTimeData(out, list[i]);
  }
  out += ']';
}

void AppendNode(std::string& out, const Node& n) {
  out += '{';
  AppendKey(out, kNodeKeys[0], true);
  json::AppendString(out, n.ID);
  AppendKey(out, kNodeKeys[1]);
  json::AppendString(out, n.Uid);
  // Starts at 2 because ID and Uid are plain strings, written above; the rest are any-values and
  // share one path.
  for (int i = 2; i < static_cast<int>(std::size(kNodeKeys)); ++i) {
    AppendKey(out, kNodeKeys[i]);
    json::AppendValue(out, *NodeValueMember(n, i));
  }
  out += '}';
}

std::string EncodeDataMessage(const DataMessage& m) {
  std::string out;
  AppendDataMessage(out, m);
  return out;
}

std::string EncodeRealTimeDataList(const RealTimeDataList& list) {
  std::string out;
  // A guess of 64 bytes per point plus the two brackets, 194 for three points; longer output still
  // grows the string.
  out.reserve(list.size() * 64 + 2);
  AppendRealTimeDataList(out, list);
  return out;
}

}  // namespace service::model
