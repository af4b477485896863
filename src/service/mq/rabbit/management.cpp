#include "service/mq/rabbit/management.h"

#include <cctype>
#include <string_view>

namespace service::mq::rabbit {
namespace {

// Characters a host may hold in an http address (RFC 3986 reg-name and
// sub-delims, percent escapes, and brackets for IPv6 literals).
bool HostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~%!$&'()*+,;=[]:").find(c) != std::string_view::npos;
}

// Checks "http://host:port" the way an HTTP client would before its first
// request. An empty host is accepted: the address is only used later.
Error CheckAddress(std::string_view endpoint) {
  constexpr std::string_view kScheme = "http://";
  if (endpoint.substr(0, kScheme.size()) != kScheme) return Error("missing http:// scheme");
  std::string_view authority = endpoint.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority, port;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos &&
                                         authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : host) {
    if (!HostChar(c)) return Error("invalid character in host name");
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Error("invalid port");
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ManagementClient>> NewManagementClient(const std::string& endpoint,
                                                               const std::string& username,
                                                               const std::string& password) {
  if (Error e = CheckAddress(endpoint)) return e.Wrap("parse \"" + endpoint + "\": ");
  return std::make_shared<ManagementClient>(ManagementClient{endpoint, username, password});
}

}  // namespace service::mq::rabbit
