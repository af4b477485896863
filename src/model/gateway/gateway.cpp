/*
 * Converts gateway records between JSON, the C++ structs and a log text. Reading descends from
 * ReadGateway through ReadSettings to the name/value pairs and nodes, with the key tables turning
 * member names into field indexes. DecodeGateway and DecodeGateways wrap the same readers for a
 * whole document. AppendGateway writes the JSON in the order of those tables, and the AppendGo
 * helpers write the log form behind FormatGo. A new member therefore has to be added to the
 * struct, its key table, the reader and both writers.
 */
#include "model/gateway/gateway.h"

#include "service/json/json.h"
#include "service/model/codec.h"
#include "service/model/go_format.h"

namespace model {
namespace json = service::json;

namespace {

constexpr std::string_view kNameValueKeys[] = {"name", "value"};
// The position of a key here is the case number in ReadSettings: "interval" is at index 2 and is
// read by case 2. Inserting or moving a key without renumbering the cases would store values in
// the wrong members.
constexpr std::string_view kSettingsKeys[] = {"url",     "method",   "interval",
                                              "timeout", "headers",  "params",
                                              "template", "messageType", "node"};
// Indexes into this table select the cases in ReadGateway, so the two must keep the same order.
constexpr std::string_view kGatewayKeys[] = {"id", "name", "type", "settings"};

bool ReadNameValue(json::Reader& r, json::JsonValue v, NameValue& out) {
  return r.Object(v, "NameValue", kNameValueKeys, [&](int field, json::JsonValue fv) {
    // Index 0 is "name"; the only other index is 1, "value".
    return r.String(fv, field == 0 ? out.Name : out.Value);
  });
}

bool ReadNameValues(json::Reader& r, json::JsonValue v, std::vector<NameValue>& out) {
  return r.List(v, "[]NameValue", out,
                [&](json::JsonValue item, NameValue& nv) { return ReadNameValue(r, item, nv); });
}

bool ReadSettings(json::Reader& r, json::JsonValue v, Settings& out) {
  return r.Object(v, "Settings", kSettingsKeys, [&](int field, json::JsonValue fv) {
    switch (field) {
      case 0: return r.String(fv, out.Url);
      case 1: return r.String(fv, out.Method);
      case 2: return r.Int64(fv, out.Interval);
      case 3: return r.Int64(fv, out.Timeout);
      case 4: return ReadNameValues(r, fv, out.Headers);
      case 5: return ReadNameValues(r, fv, out.Params);
      case 6: return r.String(fv, out.Template);
      case 7: return r.String(fv, out.MessageType);
      // Only index 8, "node", gets here; a key appended to the table without its own case would be
      // read as a node list too.
      default: return service::model::ReadNodeList(r, fv, out.Node);
    }
  });
}

// Writes the separating comma as well as the key, so the first member of each object must pass
// first = true. The key is not escaped, which suits the plain literals passed in this file.
void AppendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

// Pairs are written as an array of objects, not as one object keyed by name, so their order and
// any repeated names are kept.
void AppendNameValues(std::string& out, const std::vector<NameValue>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += '{';
    AppendKey(out, "name", true);
    json::AppendString(out, list[i].Name);
    AppendKey(out, "value");
    json::AppendString(out, list[i].Value);
    out += '}';
  }
  out += ']';
}

// Log form with spaces between the elements: the pairs a=1 and b=2 give [{Name:a Value:1} {Name:b
// Value:2}], and an empty list gives []. Values are appended unquoted and unescaped, so this text
// is for reading, not for parsing back.
void AppendGoNameValues(std::string& out, const std::vector<NameValue>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    service::model::GoStructWriter w(out);
    w.Field("Name") += list[i].Name;
    w.Field("Value") += list[i].Value;
    w.End();
  }
  out += ']';
}

void AppendGo(std::string& out, const Gateway& g) {
  service::model::GoStructWriter w(out);
  w.Field("ID") += g.ID;
  w.Field("Name") += g.Name;
  w.Field("Type") += g.Type;
  std::string& settings_out = w.Field("Settings");
  {
    const Settings& s = g.Settings;
    // The nested writer works on the string that the outer Field call returned, so it has to end
    // before the outer writer does.
    service::model::GoStructWriter sw(settings_out);
    sw.Field("Url") += s.Url;
    sw.Field("Method") += s.Method;
    sw.Field("Interval") += std::to_string(s.Interval);
    sw.Field("Timeout") += std::to_string(s.Timeout);
    AppendGoNameValues(sw.Field("Headers"), s.Headers);
    AppendGoNameValues(sw.Field("Params"), s.Params);
    sw.Field("Template") += s.Template;
    sw.Field("MessageType") += s.MessageType;
    std::string& nodes = sw.Field("Node");
    nodes += '[';
    for (std::size_t i = 0; i < s.Node.size(); ++i) {
      if (i) nodes += ' ';
      // This is the node formatter from service::model, not a recursive call.
      service::model::AppendGo(nodes, s.Node[i]);
    }
    nodes += ']';
    sw.End();
  }
  w.End();
}

}  // namespace

bool ReadGateway(json::Reader& r, json::JsonValue v, Gateway& out) {
  return r.Object(v, "Gateway", kGatewayKeys, [&](int field, json::JsonValue fv) {
    switch (field) {
      case 0: return r.String(fv, out.ID);
      case 1: return r.String(fv, out.Name);
      case 2: return r.String(fv, out.Type);
      default: return ReadSettings(r, fv, out.Settings);
    }
  });
}

bool ReadGatewayList(json::Reader& r, json::JsonValue v, std::vector<Gateway>& out) {
  return r.List(v, "[]Gateway", out,
                [&](json::JsonValue item, Gateway& g) { return ReadGateway(r, item, g); });
}

service::Result<std::vector<Gateway>> DecodeGateways(std::string_view json,
                                                     json::DecodeError* detail) {
  return json::Decode<std::vector<Gateway>>(json, "[]Gateway", ReadGatewayList, detail);
}

service::Result<Gateway> DecodeGateway(std::string_view json, json::DecodeError* detail) {
  return json::Decode<Gateway>(json, "Gateway", ReadGateway, detail);
}

// Members are written even when empty or zero, so a default record still has "interval":0 and
// "headers":[].
void AppendGateway(std::string& out, const Gateway& g) {
  const Settings& s = g.Settings;
  out += '{';
  AppendKey(out, "id", true);
  json::AppendString(out, g.ID);
  AppendKey(out, "name");
  json::AppendString(out, g.Name);
  AppendKey(out, "type");
  json::AppendString(out, g.Type);
  AppendKey(out, "settings");
  out += '{';
  AppendKey(out, "url", true);
  json::AppendString(out, s.Url);
  AppendKey(out, "method");
  json::AppendString(out, s.Method);
  AppendKey(out, "interval");
  out += std::to_string(s.Interval);
  AppendKey(out, "timeout");
  out += std::to_string(s.Timeout);
  AppendKey(out, "headers");
  AppendNameValues(out, s.Headers);
  AppendKey(out, "params");
  AppendNameValues(out, s.Params);
  AppendKey(out, "template");
  json::AppendString(out, s.Template);
  AppendKey(out, "messageType");
  json::AppendString(out, s.MessageType);
  AppendKey(out, "node");
  out += '[';
  for (std::size_t i = 0; i < s.Node.size(); ++i) {
    if (i) out += ',';
    service::model::AppendNode(out, s.Node[i]);
  }
  // Closes the node list, the settings object and the record, in that order.
  out += "]}}";
}

std::string EncodeGateway(const Gateway& g) {
  std::string out;
  AppendGateway(out, g);
  return out;
}

std::string FormatGo(const Gateway& g) {
  std::string out;
  AppendGo(out, g);
  return out;
}

std::string FormatGo(const std::vector<Gateway>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendGo(out, list[i]);
  }
  out += ']';
  return out;
}

}  // namespace model
