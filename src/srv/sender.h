#pragma once
// One HTTP exchange per payload on a fresh libcurl handle and a fresh
// connection, closed afterwards.
#include <cstdint>
#include <map>
#include <string>

#include "service/base/error.h"

namespace srv {

struct HttpRequest {
  std::string method = "POST";  // sent exactly as written
  std::string url;              // http or https only, also after a redirect
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> params;  // appended to the URL's query
  int64_t timeout_seconds = 30;  // whole exchange; 0 means 30, negative none
  std::string body;              // sent for every method but HEAD
};

struct HttpReply {
  long status = 0;
  std::string body;  // decompressed when this client asked for gzip
};

// The User-Agent sent unless the request sets one.
const std::string& UserAgent();

// Sends the request once, following up to 10 redirects. Transport failures
// (bad URL, no or unsupported scheme, refused connection, time limit, TLS) are
// errors; any HTTP status is a reply.
service::Result<HttpReply> Send(const HttpRequest& request);

}  // namespace srv
