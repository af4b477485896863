#pragma once
// Binding of a debug request to a gateway record: query parameters first,
// then the body by its content type (JSON, XML, form fields); an empty body
// binds nothing.
#include <optional>
#include <string>

#include "model/gateway/gateway.h"
#include "service/http/request.h"

namespace srv {

struct BindError {
  int code = 400;
  std::string message;
  std::string internal;  // the cause, when there is one
  // "code=%d, message=%v" or "code=%d, message=%v, internal=%v".
  std::string Text() const;
};

// Fills out from the request; a binding error leaves out partly filled.
std::optional<BindError> BindGateway(const service::http::Request& request, model::Gateway& out);

}  // namespace srv
