#pragma once
// The framework's middleware: CORS, panic recovery and gzip compression.
#include <string>
#include <vector>

#include "service/http/exchange.h"

namespace service::http {

struct CorsConfig {
  std::vector<std::string> allow_origins{"*"};
  std::vector<std::string> allow_methods{"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  int max_age = 0;  // seconds; 0 sends no max-age header
};

// Cross-origin headers on every reply; an OPTIONS request (a preflight) is
// answered 204 here and goes no further. When "*" is the first allowed
// origin the allowed origin is always "*"; otherwise the request's Origin is
// sent back when it is in the list.
Middleware Cors(CorsConfig config);

// Catches an exception escaping the later middleware or the handler (this
// framework's "panic"), writes "[PANIC RECOVER] <error> <stack>\n" to standard
// output with at most stack_limit bytes of stack text, answers the request
// through the error handler and reports success so that it answers once.
Middleware Recover(size_t stack_limit = 4096);

// Compresses replies with gzip when the request accepts it ("Accept-Encoding"
// containing "gzip"); every reply gets "Vary: Accept-Encoding". Error replies,
// written after the handler returned, go uncompressed. level: zlib's -1..9.
Middleware Gzip(int level = -1);

}  // namespace service::http
