#include "srv/sender.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "srv/send_loop.h"

namespace srv {

const std::string& UserAgent() {
  static const std::string agent =
      fmt::format("gateway-httpclient/0.1.0 libcurl/{}", curl_version_info(CURLVERSION_NOW)->version);
  return agent;
}

// The exchange itself lives in the send loop (srv/send_loop.cpp): a blocking
// send is one request on the process's loop, waited for.
service::Result<HttpReply> Send(const HttpRequest& request) { return DefaultSendLoop().Send(request); }

}  // namespace srv
