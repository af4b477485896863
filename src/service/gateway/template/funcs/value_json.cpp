/*
 * Writes a template value as JSON by walking it recursively. Encode makes a Writer for one value,
 * Write picks the form by kind, and lists, maps and records call Write again for their contents
 * with a depth one higher. All output collects in a single string, which Encode hands out only if
 * the whole walk succeeded. Compact and indented text share the same code and differ in Break and
 * Key.
 */
#include "service/gateway/template/funcs/value_json.h"

#include <cmath>
#include <string_view>

#include "service/gateway/template/funcs/go_time.h"
#include "service/json/json.h"

namespace service::tmpl::funcs {
namespace {

// JSON member names of the records a template can hold.
std::string_view MemberName(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"TagId", "tagId"}, {"Uid", "uid"},       {"Time", "time"},       {"Value", "value"},
      {"ModelID", "modelId"}, {"NodeID", "nodeId"}, {"Fields", "fields"}, {"InputMap", "inputMap"},
  };
  // A name that is not in the table is used as it stands.
  for (const auto& [f, n] : kNames)
    if (f == field) return n;
  return field;
}

// Decides two things in WriteRecord: these types get their member names mapped, and they are
// written field by field even if they carry a text form.
bool IsDataRecord(std::string_view type) { return type == kRealTimeDataType || type == kDataMessageType; }

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // Appends v to out_, with depth as the nesting level of v itself. On false, out_ may hold half a
  // document, so the caller must drop it.
  bool Write(const TValue& v, int depth) {
    switch (v.kind()) {
      case Kind::Invalid:
      case Kind::Nil: out_ += "null"; return true;
      case Kind::Bool: out_ += v.as_bool() ? "true" : "false"; return true;
      case Kind::Int: out_ += std::to_string(v.as_int()); return true;
      case Kind::Uint: out_ += std::to_string(v.as_uint()); return true;
      case Kind::Float:
        if (!std::isfinite(v.as_float())) return false;
        service::json::AppendNumber(out_, v.as_float());
        return true;
      case Kind::String: service::json::AppendString(out_, v.as_string()); return true;
      case Kind::Time: service::json::AppendString(out_, FormatTime(v.as_time(), kRFC3339Nano)); return true;
      case Kind::Pointer:
        if (v.is_nil()) {
          out_ += "null";
          return true;
        }
        // A pointer adds no brackets, so what it points to stays at the same depth.
        return Write(v.pointee(), depth);
      case Kind::List: return WriteList(v, depth);
      case Kind::Map: return WriteMap(v, depth);
      case Kind::Record: return WriteRecord(v.as_record(), depth);
    }
    return false;
  }

  std::string Take() { return std::move(out_); }

 private:
  // Does nothing in compact mode, so callers need no test of their own. At depth 2 it writes a
  // line break and four spaces.
  void Break(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  void Key(std::string_view k) {
    service::json::AppendString(out_, k);
    out_ += pretty_ ? ": " : ":";
  }

  bool WriteList(const TValue& v, int depth) {
    // A nil list is null, while an empty one is "[]"; maps make the same distinction.
    if (v.is_nil()) {
      out_ += "null";
      return true;
    }
    out_ += '[';
    size_t n = v.len();
    for (size_t i = 0; i < n; ++i) {
      if (i) out_ += ',';
      Break(depth + 1);
      if (!Write(v.at(i), depth + 1)) return false;
    }
    // Puts the closing bracket on a line of its own, but not for an empty list, which stays "[]"
    // when indented too.
    if (n) Break(depth);
    out_ += ']';
    return true;
  }

  bool WriteMap(const TValue& v, int depth) {
    if (v.is_nil()) {
      out_ += "null";
      return true;
    }
    out_ += '{';
    bool first = true, ok = true;
    v.for_each_entry([&](const std::string& k, const TValue& e) {
      if (!first) out_ += ',';
      first = false;
      Break(depth + 1);
      Key(k);
      // ok carries a failure out of the callback, whose own return value goes to for_each_entry.
      ok = Write(e, depth + 1);
      return ok;
    });
    if (!ok) return false;
    if (!first) Break(depth);
    out_ += '}';
    return true;
  }

  bool WriteRecord(const Record& r, int depth) {
    // A record with a text form (a version) is written as that text.
    if (r.text && !IsDataRecord(r.type_name)) {
      service::json::AppendString(out_, *r.text);
      return true;
    }
    out_ += '{';
    bool first = true;
    // Members come out in the order in which the record stores them.
    for (const auto& [name, value] : r.fields) {
      if (!first) out_ += ',';
      first = false;
      Break(depth + 1);
      Key(IsDataRecord(r.type_name) ? MemberName(name) : name);
      if (!Write(value, depth + 1)) return false;
    }
    if (!first) Break(depth);
    out_ += '}';
    return true;
  }

  bool pretty_;
  std::string out_;
};

service::Result<std::string> Encode(const TValue& v, bool pretty) {
  Writer w(pretty);
  if (!w.Write(v, 0)) return service::Error("json: unsupported value");
  return w.Take();
}

}  // namespace

service::Result<std::string> ToJson(const TValue& v) { return Encode(v, false); }
service::Result<std::string> ToPrettyJson(const TValue& v) { return Encode(v, true); }

}  // namespace service::tmpl::funcs
