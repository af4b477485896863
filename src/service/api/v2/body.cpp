/*
 * Turns a Body into the bytes to send; raw text is returned as it is and takes precedence over the
 * value.
 */
#include "service/api/v2/body.h"

#include "service/json/json.h"

namespace service::api::v2 {

Result<std::optional<std::string>> Body::Render() const {
  if (raw_) return std::optional<std::string>(*raw_);
  switch (value_.kind()) {
    case Value::Kind::Null:
      // An empty optional means no body at all, unlike a Body made from an empty std::string,
      // which yields a present body of zero length.
      return std::optional<std::string>();
    case Value::Kind::Map:
    case Value::Kind::List:
      return std::optional<std::string>(json::Encode(value_));
    case Value::Kind::String:
      return std::optional<std::string>(value_.as_string());
    case Value::Kind::Bool:
      return Error("unsupported request body kind: boolean");
    case Value::Kind::Number:
      return Error("unsupported request body kind: number");
  }
  return Error("unsupported request body kind");
}

}  // namespace service::api::v2
