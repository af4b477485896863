// Go's encoding/json form of template values.
#include <cmath>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/func.h"
#include "service/json/json.h"

namespace service::tmpl {
namespace {

// Returns false for NaN and the infinities, which JSON cannot write as numbers; the caller then
// builds the error text.
bool AppendJsonFloat(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return false;
  json::AppendNumber(out, d);  // the shortest digits that read back the same
  return true;
}

std::string TimeRFC3339Nano(const Time& t);

// Builds one document by recursion, appending to `out`. When Encode returns false, `err` holds the
// message while `out` is left partly written and `depth` is not wound back, so an encoder serves a
// single value and its output counts only on success.
struct Encoder {
  std::string out;
  std::string err;
  std::string_view indent;
  int depth = 0;

  // With an empty indent this adds nothing, which is what makes the output compact.
  void Newline() {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < depth; i++) out += indent;
  }

  bool Encode(const TValue& v) {
    if (depth >= kMaxNesting) {
      err = "json: value nested too deeply";
      return false;
    }
    // Lists and maps that share their parts encode far larger than they are.
    if (v.kind() == Kind::List || v.kind() == Kind::Map) {
      if (budget::TooManyBytes(out.size())) {
        err = budget::BytesError(out.size()).text();
        budget::Exceed(err);
        return false;
      }
      // The fixed 1 makes even an empty list or map cost a step, so a huge number of tiny ones
      // still uses up the budget.
      if (!budget::Charge(1 + static_cast<int64_t>(v.len() / kElementsPerStep))) {
        err = budget::SpentError().text();
        return false;
      }
    }
    switch (v.kind()) {
      case Kind::Invalid:
      case Kind::Nil: out += "null"; return true;
      case Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
      case Kind::Int: out += std::to_string(v.as_int()); return true;
      case Kind::Uint: out += std::to_string(v.as_uint()); return true;
      case Kind::Float:
        if (!AppendJsonFloat(out, v.as_float())) {
          err = "json: unsupported value: " + FormatFloat(v.as_float());
          return false;
        }
        return true;
      case Kind::String: json::AppendString(out, v.as_string()); return true;
      case Kind::Time: json::AppendString(out, TimeRFC3339Nano(v.as_time())); return true;
      case Kind::Pointer:
        if (v.is_nil()) {
          out += "null";
          return true;
        }
        return Encode(v.pointee());
      case Kind::List: {
        if (v.is_nil()) {
          out += "null";
          return true;
        }
        out += '[';
        depth++;
        for (size_t i = 0; i < v.len(); i++) {
          if (i) out += ',';
          Newline();
          if (!Encode(v.at(i))) return false;
        }
        depth--;
        // Runs after `depth--`, so the closing bracket lines up with the line that opened the
        // list. An empty list skips it and stays `[]`.
        if (v.len()) Newline();
        out += ']';
        return true;
      }
      case Kind::Map: {
        if (v.is_nil()) {
          out += "null";
          return true;
        }
        out += '{';
        depth++;
        bool first = true, ok = true;
        v.for_each_entry([&](const std::string& k, const TValue& e) {
          if (!first) out += ',';
          first = false;
          Newline();
          json::AppendString(out, k);
          out += indent.empty() ? ":" : ": ";
          // `ok` is overwritten for each entry, so the walk has to end at the first false; a later
          // entry that succeeded would otherwise hide the failure.
          ok = Encode(e);
          return ok;
        });
        if (!ok) return false;
        depth--;
        if (!first) Newline();
        out += '}';
        return true;
      }
      case Kind::Record: {
        const Record& r = v.as_record();
        // A record that carries a text form becomes a plain JSON string, and its fields are not
        // written.
        if (r.text) {
          json::AppendString(out, *r.text);
          return true;
        }
        out += '{';
        depth++;
        for (size_t i = 0; i < r.fields.size(); i++) {
          if (i) out += ',';
          Newline();
          // `json_keys` may be shorter than `fields`; a field past its end is written under its
          // own name.
          json::AppendString(out, i < r.json_keys.size() ? r.json_keys[i] : r.fields[i].first);
          out += indent.empty() ? ":" : ": ";
          if (!Encode(r.fields[i].second)) return false;
        }
        depth--;
        if (!r.fields.empty()) Newline();
        out += '}';
        return true;
      }
    }
    return true;
  }
};

// Rearranges pieces of the default text by position: "2024-05-06 07:08:09.5 +0200 CEST" becomes
// "2024-05-06T07:08:09.5+02:00". The first ten characters are taken as the date, so a change to
// the default text form breaks this too.
std::string TimeRFC3339Nano(const Time& t) {
  // Reuse the default text form "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string s = ToText(TValue::FromTime(t));
  // date and clock
  std::string out = s.substr(0, 10) + "T";
  // Starts past the space at index 10, so it finds the one that ends the clock, however many
  // fraction digits there are.
  size_t sp = s.find(' ', 11);
  out += s.substr(11, sp - 11);
  if (t.offset == 0) {
    out += 'Z';
  } else {
    std::string off = s.substr(sp + 1, 5);  // -0700
    out += off.substr(0, 3) + ":" + off.substr(3, 2);
  }
  return out;
}

}  // namespace

Result<std::string> ToJson(const TValue& v) {
  Encoder e;
  if (!e.Encode(v)) return Error(e.err);
  return std::move(e.out);
}

Result<std::string> ToJsonIndent(const TValue& v, std::string_view indent) {
  Encoder e;
  e.indent = indent;
  if (!e.Encode(v)) return Error(e.err);
  return std::move(e.out);
}

}  // namespace service::tmpl
