#pragma once
// The uniform error reply: a status and a JSON object with one member.
//   HTTPError          -> Code, {Key or "_other": Message}
//   http::HttpError    -> its status, {"_other": its message}
//   any other error    -> 400, {"_other": "Bad Request"} (its text is not sent)
// Nothing is written when the reply has already been started; a HEAD request
// gets the status alone. "?pretty" in the query indents the JSON.
#include <string>
#include <string_view>

#include "service/http/exchange.h"

namespace service::restful {

void HTTPErrorHandler(const http::Outcome& err, http::Exchange& exchange);

// {"name":"value"} + "\n", or indented by two spaces when pretty; "<", ">"
// and "&" are written as \u003c, \u003e, \u0026.
std::string OneMemberJson(std::string_view name, std::string_view value, bool pretty);

}  // namespace service::restful
