/*
 * Renders records as Go-style text by appending to one caller-owned string. The AppendGo overloads
 * lay out members through GoStructWriter, while AppendGoValue and AppendGoMap call each other to
 * follow nested data to any depth. The FormatGo overloads wrap this in a fresh string and return
 * it.
 */
#include "service/model/go_format.h"

#include <cmath>

#include "service/json/float_text.h"

namespace service::model {

// An unset map and an empty one both give map[]. Nothing here sorts, so keys appear in the map's
// own iteration order. A map with a=1 and b=[x, y] becomes map[a:1 b:[x y]].
void AppendGoMap(std::string& out, const SharedMap& m) {
  out += "map[";
  if (m) {
    bool first = true;
    for (const auto& [key, value] : *m) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      AppendGoValue(out, value);
    }
  }
  out += ']';
}

void AppendGoValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "<nil>"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Number: AppendGoFloat(out, v.as_number()); return;
    // Text gets no quotes or escapes, so the lists ["a b"] and ["a", "b"] both print as [a b].
    case Value::Kind::String: out += v.as_string(); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        AppendGoValue(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: AppendGoMap(out, v.shared_map()); return;
  }
}

void AppendGo(std::string& out, const DataMessage& m) {
  GoStructWriter w(out);
  // Field returns the output string itself, so each value must be appended before the next Field
  // call.
  w.Field("ModelID") += m.ModelID;
  w.Field("NodeID") += m.NodeID;
  AppendGoMap(w.Field("Fields"), m.Fields);
  w.Field("Uid") += m.Uid;
  w.Field("Time") += std::to_string(m.Time);
  AppendGoMap(w.Field("InputMap"), m.InputMap);
  w.End();
}

void AppendGo(std::string& out, const RealTimeData& d) {
  GoStructWriter w(out);
  w.Field("TagId") += d.TagId;
  w.Field("Uid") += d.Uid;
  w.Field("Time") += std::to_string(d.Time);
  AppendGoValue(w.Field("Value"), d.Value);
  w.End();
}

void AppendGo(std::string& out, const Node& n) {
  GoStructWriter w(out);
  w.Field("ID") += n.ID;
  w.Field("Uid") += n.Uid;
  // The order of this table is the order of the output. It holds pointers, so no Value is copied,
  // and an unset member that is null prints as <nil>.
  const std::pair<std::string_view, const Value*> members[] = {
      {"Name", &n.Name},         {"Model", &n.Model},           {"Computed", &n.Computed},
      {"Device", &n.Device},     {"Department", &n.Department}, {"Parent", &n.Parent},
      {"Child", &n.Child},       {"Warning", &n.Warning},       {"Offined", &n.Offined},
      {"TimeoutTime", &n.TimeoutTime}, {"ConnectTime", &n.ConnectTime},
      {"CreateTime", &n.CreateTime},   {"Status", &n.Status}, {"Type", &n.Type},
      {"Custom", &n.Custom}};
  for (const auto& [name, value] : members) AppendGoValue(w.Field(name), *value);
  w.End();
}

std::string FormatGo(const DataMessage& m) {
  std::string out;
  AppendGo(out, m);
  return out;
}

std::string FormatGo(const RealTimeData& d) {
  std::string out;
  AppendGo(out, d);
  return out;
}

std::string FormatGo(const RealTimeDataList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The space goes before each element except the first, so an empty list gives [].
    if (i) out += ' ';
    AppendGo(out, list[i]);
  }
  out += ']';
  return out;
}

std::string FormatGo(const Node& n) {
  std::string out;
  AppendGo(out, n);
  return out;
}

}  // namespace service::model
