/*
 * Turns one line of JSON into a Case and encodes a render result as one line of JSON. ReadCase
 * parses the line, copies the string fields and only then decodes "data", because the shape it
 * expects depends on the kind. The small helpers convert single elements, and failures gather in
 * one ok flag that is checked once the whole payload has been walked. Errors travel in Case::error
 * rather than as a return code, so a caller tests that field before using dot. ResultLine is the
 * way back, with AppendString doing the escaping.
 */
#include "case_io.h"

#include <simdjson.h>

#include <cmath>

namespace tmpl_render {
namespace {

using service::Value;
namespace model = service::model;
namespace tmpl = service::tmpl;

// Recurses through arrays and objects. Every number becomes a double, so integers beyond 2^53 may
// be rounded: 9007199254740993 turns into 9007199254740992. A repeated object key keeps its last
// value.
Value ToValue(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE: return Value();
    case T::BOOL: return Value(bool(e.get_bool()));
    case T::INT64: return Value(static_cast<double>(int64_t(e.get_int64())));
    case T::UINT64: return Value(static_cast<double>(uint64_t(e.get_uint64())));
    case T::DOUBLE: return Value(double(e.get_double()));
    case T::STRING: return Value(std::string(std::string_view(e.get_string())));
    case T::ARRAY: {
      service::ValueList l;
      for (auto x : e.get_array()) l.push_back(ToValue(x));
      return Value(std::move(l));
    }
    case T::OBJECT: {
      service::ValueMap m;
      for (auto [k, v] : e.get_object()) m[std::string(k)] = ToValue(v);
      return Value(std::move(m));
    }
  }
  return Value();
}

// Compares ASCII letters without regard to case, so "TAGID" matches "tagId". The length test also
// keeps want[i] in range.
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); i++)
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(want[i]))) return false;
  return true;
}

// A JSON integer for an int64 field; false for fractions and other kinds.
bool ToInt(simdjson::dom::element e, int64_t& out) {
  // Null counts as success and leaves out at the value it had.
  if (e.is_null()) return true;
  if (e.is_int64()) {
    out = int64_t(e.get_int64());
    return true;
  }
  return false;
}

// Null yields a null map without touching ok; any other non-object clears ok.
service::SharedMap ToMap(simdjson::dom::element e, bool& ok) {
  if (e.is_null()) return nullptr;
  if (!e.is_object()) {
    ok = false;
    return nullptr;
  }
  Value v = ToValue(e);
  return v.shared_map();
}

// Only ever clears ok, so a bad field stays recorded when later fields are fine.
std::string Str(simdjson::dom::element e, bool& ok) {
  if (e.is_null()) return {};
  if (!e.is_string()) {
    ok = false;
    return {};
  }
  return std::string(std::string_view(e.get_string()));
}

}  // namespace

Case ReadCase(std::string_view line) {
  Case c;
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, hence the padded copy. The elements refer to
  // memory owned by parser, so it has to outlive doc and data.
  simdjson::padded_string padded(line);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) || !doc.is_object()) {
    c.error = "case: invalid JSON";
    return c;
  }
  simdjson::dom::element data;
  bool have_data = false;
  // "data" may come before "kind", so it is only remembered here. These keys match exactly, unlike
  // those inside data, and a non-string value is skipped.
  for (auto [k, v] : doc.get_object()) {
    std::string_view s;
    if (k == "data") {
      data = v;
      have_data = true;
    } else if (v.get_string().get(s) == simdjson::SUCCESS) {
      if (k == "id") c.id = s;
      else if (k == "name") c.name = s;
      else if (k == "kind") c.kind = s;
      else if (k == "template") c.text = s;
    }
  }
  bool ok = true;
  if (c.kind == "batch") {
    model::RealTimeDataList list;
    // Missing or null data gives an empty list, not an error.
    if (have_data && !data.is_null()) {
      if (!data.is_array()) {
        c.error = "data: json: cannot unmarshal into []RealTimeData";
        return c;
      }
      for (auto item : data.get_array()) {
        model::RealTimeData d;
        if (item.is_object()) {
          for (auto [k, v] : item.get_object()) {
            if (KeyIs(k, "tagId")) d.TagId = Str(v, ok);
            else if (KeyIs(k, "uid")) d.Uid = Str(v, ok);
            else if (KeyIs(k, "time")) ok = ToInt(v, d.Time) && ok;
            else if (KeyIs(k, "value")) d.Value = ToValue(v);
          }
        } else if (!item.is_null()) {
          ok = false;
        }
        // A null item still adds a default record, so positions in the list match the input array.
        list.push_back(std::move(d));
      }
    }
    if (!ok) {
      c.error = "data: json: cannot unmarshal into RealTimeData";
      return c;
    }
    c.dot = tmpl::TValue::FromDataPoints(list);
  } else if (c.kind == "message") {
    model::DataMessage m;
    // have_data is tested first because data refers to nothing until the key has been seen.
    if (have_data && data.is_object()) {
      for (auto [k, v] : data.get_object()) {
        if (KeyIs(k, "modelId")) m.ModelID = Str(v, ok);
        else if (KeyIs(k, "nodeId")) m.NodeID = Str(v, ok);
        else if (KeyIs(k, "fields")) m.Fields = ToMap(v, ok);
        else if (KeyIs(k, "uid")) m.Uid = Str(v, ok);
        else if (KeyIs(k, "time")) ok = ToInt(v, m.Time) && ok;
        else if (KeyIs(k, "inputMap")) m.InputMap = ToMap(v, ok);
      }
    } else if (have_data && !data.is_null()) {
      ok = false;
    }
    if (!ok) {
      c.error = "data: json: cannot unmarshal into DataMessage";
      return c;
    }
    c.dot = tmpl::TValue::FromMessage(m);
  } else {
    // A missing kind ends up here too. The id is already set, so the error can be matched to its
    // case.
    c.error = "case: unknown kind \"" + c.kind + "\" (want \"batch\" or \"message\")";
  }
  return c;
}

namespace {
void AppendString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // validate one UTF-8 sequence
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 exceed U+10FFFF.
    // The size test stops a truncated sequence from reading past the end.
    bool valid = n > 1 && i + n <= s.size() && c >= 0xC2 && c <= 0xF4;
    for (size_t k = 1; valid && k < n; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid && n == 3) {
      uint32_t r = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      // Rejects overlong forms and surrogates: ED A0 80 decodes to 0xD800.
      if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) valid = false;
      // E2 80 A8 decodes to 0x2028, a line separator, which is written as an escape instead of raw
      // bytes.
      if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
    }
    if (valid && n == 4) {
      uint32_t r = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      // F4 90 80 80 passes the lead byte test but decodes to 0x110000, so the range needs checking
      // here.
      if (r < 0x10000 || r > 0x10FFFF) valid = false;
    }
    if (!valid) {
      // Skips one byte only, so each bad byte gets its own replacement: ED A0 80 yields three.
      out += "\\ufffd";
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}
}  // namespace

// All three keys are written even when empty. Newlines inside values are escaped, so the result
// stays on one line; the caller adds the line end.
std::string ResultLine(std::string_view id, std::string_view output, std::string_view error) {
  std::string out = "{\"id\":";
  AppendString(out, id);
  out += ",\"output\":";
  AppendString(out, output);
  out += ",\"error\":";
  AppendString(out, error);
  out += "}";
  return out;
}

}  // namespace tmpl_render
