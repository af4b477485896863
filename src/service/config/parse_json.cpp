/*
 * Parses a JSON document and flattens it into settings. ParseJson accepts only an object at the
 * top, then Walk descends through nested objects, extending the dotted prefix, and stores each
 * leaf under its full key; array items go through ScalarText and are kept as strings.
 */
#include <simdjson.h>

#include "service/config/parse.h"

namespace service::config {
namespace {

std::string ScalarText(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::STRING: return std::string(std::string_view(e));
    case simdjson::dom::element_type::INT64: return std::to_string(int64_t(e));
    case simdjson::dom::element_type::UINT64: return std::to_string(uint64_t(e));
    case simdjson::dom::element_type::BOOL: return bool(e) ? "true" : "false";
    case simdjson::dom::element_type::NULL_VALUE: return "";
    // Doubles, and arrays or objects inside an array, become compact JSON text: the item [1, 2] is
    // kept as "[1,2]".
    default: return simdjson::minify(e);
  }
}

void Walk(Settings& out, const std::string& prefix, simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT:
      for (auto field : simdjson::dom::object(e)) Walk(out, JoinKey(prefix, field.key), field.value);
      return;
    case T::ARRAY: {
      std::vector<std::string> items;
      for (auto item : simdjson::dom::array(e)) items.push_back(ScalarText(item));
      out[prefix] = Setting::List(std::move(items));
      return;
    }
    case T::INT64: out[prefix] = Setting::Int(int64_t(e)); return;
    // simdjson reports this type only for integers above the int64_t range, so the number is kept
    // as its digits.
    case T::UINT64: out[prefix] = Setting::Text(std::to_string(uint64_t(e))); return;
    case T::DOUBLE: out[prefix] = Setting::Float(double(e)); return;
    case T::BOOL: out[prefix] = Setting::Bool(bool(e)); return;
    case T::STRING: out[prefix] = Setting::Text(std::string(std::string_view(e))); return;
    // The key stays absent; a null inside an array becomes an empty string instead, which keeps
    // the item count.
    case T::NULL_VALUE: return;
  }
}

}  // namespace

Result<Settings> ParseJson(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root)) return Error(simdjson::error_message(err));
  // A scalar or array at the top would otherwise be stored under the empty key.
  if (root.type() != simdjson::dom::element_type::OBJECT) return Error("the document is not a JSON object");
  Settings out;
  Walk(out, "", root);
  return out;
}

}  // namespace service::config
