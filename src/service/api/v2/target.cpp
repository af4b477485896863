#include "service/api/v2/target.h"

#include "service/json/json.h"

namespace service::api::v2 {

Result<Value> ParseBody(std::string_view json_body) {
  // White space around the document is JSON's own, and replies commonly end
  // with a line break ("null\n"); the parser is handed the document alone.
  constexpr std::string_view kJsonSpace = " \t\r\n";
  const auto first = json_body.find_first_not_of(kJsonSpace);
  if (first == std::string_view::npos) return json::Parse(json_body);
  return json::Parse(json_body.substr(first, json_body.find_last_not_of(kJsonSpace) - first + 1));
}

Error DecodeAndDrop(std::string_view json_body) { return ParseBody(json_body).error(); }

Error ValueTarget::Decode(std::string_view json_body) {
  auto parsed = ParseBody(json_body);
  if (!parsed) return parsed.error();
  out_ = std::move(parsed).value();
  return Error();
}

}  // namespace service::api::v2
