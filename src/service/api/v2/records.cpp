/*
 * Turns reply bodies into typed records. Query answers are decoded from a parsed JSON value, level
 * by level: QueryData holds Results, these hold Series, and a shared list reader runs the decoder
 * of the next level on each entry. Absent or null members leave the field as it was, while a
 * member of the wrong kind ends the decoding with an error that names record and field. Login
 * tokens are read from XML or JSON into the same AuthToken.
 */
#include "service/api/v2/records.h"

#include "service/api/v2/xml.h"
#include "service/json/decode.h"
#include "service/model/codec.h"

#include <strings.h>

#include <cmath>
#include <cstdint>

namespace service::api::v2 {
namespace {

// The member for a field key: the exact key first, else one that differs
// only in letter case. nullptr when absent or null.
const Value* Member(const Value& map, std::string_view key) {
  const Value* found = map.find(key);
  if (found == nullptr) {
    for (const auto& [name, value] : map.as_map()) {
      // The sizes are compared first because strncasecmp looks at no more than key.size()
      // characters: without that, "names" would match the key "name".
      if (name.size() == key.size() && strncasecmp(name.data(), key.data(), key.size()) == 0) {
        found = &value;
        break;
      }
    }
  }
  // Null is folded into absent here, so the readers below need only one test.
  return found != nullptr && !found->is_null() ? found : nullptr;
}

// Builds messages such as "json: cannot decode Series.columns: not a list of texts".
Error WrongKind(std::string_view record, std::string_view key, std::string_view want) {
  return Error("json: cannot decode " + std::string(record) + "." + std::string(key) + ": not " +
               std::string(want));
}

Error ReadText(const Value& map, std::string_view record, std::string_view key, std::string& out) {
  const Value* v = Member(map, key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return WrongKind(record, key, "a text");
  out = v->as_string();
  return Error();
}

// A list member, each entry decoded by fn; null entries are left empty.
template <class T, class Fn>
Error ReadList(const Value& map, std::string_view record, std::string_view key, std::vector<T>& out,
               Fn fn) {
  const Value* v = Member(map, key);
  if (v == nullptr) return Error();
  if (!v->is_list()) return WrongKind(record, key, "a list");
  // Cleared only once the member is known to be a list, so an absent or null one keeps the
  // previous content of out.
  out.clear();
  out.reserve(v->as_list().size());
  for (const auto& entry : v->as_list()) {
    T item{};
    // A null entry still takes its place, so positions match the reply: [null, x] gives two items,
    // the first empty.
    if (!entry.is_null()) {
      if (Error e = fn(entry, item)) return e;
    }
    out.push_back(std::move(item));
  }
  return Error();
}

Error NotAMap(std::string_view record) {
  return Error("json: cannot decode " + std::string(record) + ": not an object");
}

Error DecodeSeries(const Value& v, Series& out) {
  if (!v.is_map()) return NotAMap("Series");
  if (Error e = ReadText(v, "Series", "name", out.Name)) return e;
  if (Error e = ReadList(v, "Series", "columns", out.Columns, [](const Value& c, std::string& s) {
        if (!c.is_string()) return WrongKind("Series", "columns", "a list of texts");
        s = c.as_string();
        return Error();
      })) {
    return e;
  }
  // Cells are copied as untyped values, and row lengths are not compared with the number of
  // columns.
  return ReadList(v, "Series", "values", out.Values, [](const Value& row, ValueList& cells) {
    if (!row.is_list()) return WrongKind("Series", "values", "a list of lists");
    cells = row.as_list();
    return Error();
  });
}

Error DecodeResults(const Value& v, Results& out) {
  if (!v.is_map()) return NotAMap("Results");
  return ReadList(v, "Results", "series", out.Series, DecodeSeries);
}

}  // namespace

// Null gives an empty QueryData here; Client::Query handles null before calling, to report it as
// no answer.
Result<QueryData> DecodeQueryData(const Value& v) {
  QueryData out;
  if (v.is_null()) return out;
  if (!v.is_map()) return NotAMap("QueryData");
  if (Error e = ReadList(v, "QueryData", "results", out.Results, DecodeResults)) return e;
  return out;
}

Result<model::RealTimeDataList> DecodeRealTimeDataList(std::string_view json_body) {
  return model::DecodeRealTimeDataList(json_body);
}

}  // namespace service::api::v2

namespace service::api::v2 {

namespace {
// The order matters: DecodeAuthToken takes index 0 as the expiry and any other index as the token.
constexpr std::string_view kAuthTokenKeys[] = {"expires", "token"};
}  // namespace

// Looks only at direct children of the root, whose own name is not checked. Element names must
// match in case; unknown ones are skipped, missing ones leave the default, and of repeated ones
// the last wins.
Result<AuthToken> DecodeAuthTokenXml(std::string_view xml_body) {
  auto root = ParseXml(xml_body);
  if (!root) return root.error();
  AuthToken out;
  for (const auto& child : root->children) {
    if (child.name == "Expires") {
      auto expires = XmlInt(child);
      if (!expires) return expires.error();
      out.Expires = *expires;
    } else if (child.name == "Token") {
      out.Token = child.text;
    }
  }
  return out;
}

Result<AuthToken> DecodeAuthToken(std::string_view json_body) {
  return json::Decode<AuthToken>(
      json_body, "AuthToken", [](json::Reader& r, json::JsonValue v, AuthToken& out) {
        return r.Object(v, "AuthToken", kAuthTokenKeys, [&](int field, json::JsonValue fv) {
          return field == 0 ? r.Int64(fv, out.Expires) : r.String(fv, out.Token);
        });
      });
}

}  // namespace service::api::v2
