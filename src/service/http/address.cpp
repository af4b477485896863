/*
 * Splits a listening address at its last colon into host and port, so "[::1]:8080" gives "::1" and
 * 8080, while an unbracketed "::1" is refused because its host part ":" still holds a colon.
 */
#include "service/http/address.h"

#include <charconv>

namespace service::http {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + std::string(address) + ": missing port in address");
  HostPort hp;
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error("address " + std::string(address) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("address " + std::string(address) + ": too many colons in address");
  }
  hp.host = std::string(host);
  std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so end must reach the end of the text: "80a", "" and
  // "65536" are refused, "0" passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Error("address " + std::string(address) + ": invalid port");
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

}  // namespace service::http
