#pragma once
// HTTPError: an error that chooses its own reply — the status, the name of
// the one member of the JSON reply ("_other" when Key is empty) and the
// message. Its text is Key + ": " + Message.
#include <string>

#include "service/http/outcome.h"

namespace service::restful {

struct HTTPError final : public http::ErrorDetail {
  HTTPError(int code, std::string key, std::string message)
      : Code(code), Key(std::move(key)), Message(std::move(message)) {}

  int Code;
  std::string Key;      // JSON name "error" when the record itself is encoded
  std::string Message;  // JSON name "message"

  std::string Text() const override { return Key + ": " + Message; }
};

// The error a handler returns: `return restful::NewHTTPError(400, "gateway", "url为空");`
inline http::Outcome NewHTTPError(int code, std::string key, std::string message) {
  return HTTPError(code, std::move(key), std::move(message));
}

}  // namespace service::restful
