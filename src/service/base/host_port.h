#pragma once
// "host:port", with an IPv6 host in brackets: "[fd00::1]:80".
#include <cstdint>
#include <string>
#include <string_view>

namespace service {

std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace service
