/*
 * Supplies reason phrases for status codes and the text form of the framework's own errors.
 */
#include "service/http/outcome.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

namespace service::http {

std::string_view StatusText(int code) {
  if (code < 100 || code > 999) return {};
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Beast's placeholder for codes it does not know becomes "".
  if (sv == "<unknown-status>") return {};
  return {sv.data(), sv.size()};
}

HttpError::HttpError(int code, std::string message, service::Error internal)
    : code_(code), message_(std::move(message)), internal_(std::move(internal)) {
  // HttpError(404) gets "Not Found"; a code without a known phrase keeps an empty message.
  if (message_.empty()) message_ = std::string(StatusText(code));
}

std::string HttpError::Text() const {
  if (internal_) return fmt::format("code={}, message={}, internal={}", code_, message_, internal_.text());
  return fmt::format("code={}, message={}", code_, message_);
}

}  // namespace service::http
