#pragma once
// Listening addresses as "host:port", with an IPv6 literal in brackets.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::http {

// "host:port"; a host holding ':' is put in brackets; an empty host gives
// ":port" (every interface).
std::string JoinHostPort(std::string_view host, int64_t port);

struct HostPort {
  std::string host;  // brackets removed; empty for every interface
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace service::http
