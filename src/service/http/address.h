#pragma once
// Listening addresses as "host:port", with an IPv6 literal in brackets.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/base/host_port.h"

namespace service::http {

// "host:port"; a host holding ':' is put in brackets; an empty host gives
// ":port" (every interface).
using service::JoinHostPort;

struct HostPort {
  std::string host;  // brackets removed; empty for every interface
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace service::http
