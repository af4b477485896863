#pragma once
// One HTTP exchange with the platform, and the interface that carries it.
// The client builds requests; a Transport only moves bytes, so the client's
// rules can be exercised over any carrier.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/base/error.h"

namespace service::api::v2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = {};                         // "GET", "POST", ...
  std::string url = {};                            // full text form
  HeaderList headers = {};                         // sent as given
  std::optional<std::string> body = std::nullopt;  // nullopt: no body
  // Overall limit of the exchange; zero sets none.
  std::chrono::milliseconds timeout{0};
};

struct HttpReply {
  long status = 0;
  std::string content_type;  // as sent, parameters included; empty when absent
  std::string body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // An error for anything that kept a reply from arriving (connection, time-out,
  // refused scheme); a reply of any status otherwise.
  virtual Result<HttpReply> Send(const HttpRequest& request) = 0;
};

struct CurlOptions {
  // Connection redirections in libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
  // form: the request keeps its address (and Host header) but the connection
  // goes elsewhere. Used to point in-network service names at a stand-in.
  std::vector<std::string> connect_to;
};

// libcurl with a fresh handle and connection per exchange, the schemes http
// and https only, redirects followed (at most 10), connecting bounded to 30
// seconds, and proxies taken from the environment (see proxy.h).
std::shared_ptr<Transport> NewCurlTransport(CurlOptions options = {});

}  // namespace service::api::v2
