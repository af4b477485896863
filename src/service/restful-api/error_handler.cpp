/*
 * Turns an error into one HTTP reply: a type check picks the status, member name and message, and
 * OneMemberJson renders them as the body.
 */
#include "service/restful-api/error_handler.h"

#include "service/json/json.h"
#include "service/restful-api/http_error.h"

namespace service::restful {

std::string OneMemberJson(std::string_view name, std::string_view value, bool pretty) {
  // The pieces are appended in output order, and AppendString supplies the quotes: "a", "b", not
  // pretty, gives {"a":"b"} and a newline.
  std::string out = pretty ? "{\n  " : "{";
  json::AppendString(out, name);
  out += pretty ? ": " : ":";
  json::AppendString(out, value);
  out += pretty ? "\n}\n" : "}\n";
  return out;
}

void HTTPErrorHandler(const http::Outcome& err, http::Exchange& exchange) {
  int code = 400;
  std::string key = "_other";
  std::string message = "Bad Request";
  if (const auto* he = err.As<HTTPError>()) {
    code = he->Code;
    if (!he->Key.empty()) key = he->Key;
    message = he->Message;
  } else if (const auto* fe = err.As<http::HttpError>()) {
    code = fe->code();
    message = fe->message();
  }
  auto& res = exchange.response();
  if (res.committed()) return;
  const auto& req = exchange.request();
  // Checked before the body is built, because a reply to HEAD must not carry one.
  if (req.method == "HEAD") {
    res.NoContent(code);
    return;
  }
  res.Json(code, OneMemberJson(key, message, req.HasQuery("pretty")));
}

}  // namespace service::restful
