#pragma once
// One HTTP exchange per payload. Without a connection cache every payload
// gets a fresh connection (new DNS lookup, full TLS handshake), closed
// afterwards; with one, the connections in it are kept alive between
// payloads (srv/connections.h). Send blocks; srv/send_loop.h runs many
// exchanges at once without a thread each.
//
//   auto reply = srv::Send({"POST", "https://example.net/in", {}, {}, 30, body});
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "service/base/error.h"
#include "srv/connections.h"

namespace srv {

struct HttpRequest {
  std::string method = "POST";  // sent exactly as written
  std::string url;              // http or https only, also after a redirect
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> params;  // appended to the URL's query
  int64_t timeout_seconds = 30;  // whole exchange; 0 means 30, negative none
  std::string body;              // sent for every method but HEAD
  // Reuse connections from here; none: a fresh connection closed afterwards.
  std::shared_ptr<Connections> connections = nullptr;
};

struct HttpReply {
  long status = 0;
  std::string body;  // decompressed when this client asked for gzip
  // The reply's Retry-After in seconds (a number or an HTTP date); -1 without
  // one, or when it says 0.
  int64_t retryAfterSeconds = -1;
};

// The User-Agent sent unless the request sets one.
const std::string& UserAgent();

// Sends the request once, following up to 10 redirects. Transport failures
// (bad URL, no or unsupported scheme, refused connection, time limit, TLS) are
// errors; any HTTP status is a reply. An error's text names the URL with its
// password and query values masked (xxxxx), so it can be logged and shown.
service::Result<HttpReply> Send(const HttpRequest& request);

}  // namespace srv
