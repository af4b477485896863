#include "service/api/v2/target.h"

#include "service/json/json.h"

namespace service::api::v2 {

Result<Value> ParseBody(std::string_view json_body) { return json::Parse(json_body); }

Error DecodeAndDrop(std::string_view json_body) { return ParseBody(json_body).error(); }

Error ValueTarget::Decode(std::string_view json_body) {
  auto parsed = ParseBody(json_body);
  if (!parsed) return parsed.error();
  out_ = std::move(parsed).value();
  return Error();
}

}  // namespace service::api::v2
