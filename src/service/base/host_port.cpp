/*
 * Joins host and port, taking a colon in the host as the sign of an IPv6 address.
 */
#include "service/base/host_port.h"

namespace service {

std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace service
