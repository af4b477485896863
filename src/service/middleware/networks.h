#pragma once
// The networks whose calls count as calls between the platform's services
// (auth.serviceNetworks): a comma-separated list of CIDRs, IPv4 or IPv6. A
// peer matches by its address; an IPv4 peer seen on an IPv6 socket
// (::ffff:a.b.c.d) matches the IPv4 networks.
//
//   auto trusted = middleware::ParseNetworks("127.0.0.0/8, 10.0.0.0/8");
//   if (!trusted) return trusted.error();      // "bad CIDR ..."
//   trusted->Contains("10.1.2.3:40312");      // true
//   trusted->Contains("[::1]:40312");         // false
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "service/base/error.h"

namespace service::middleware {

// Loopback, the private IPv4 ranges, unique-local and link-local IPv6.
inline constexpr std::string_view kDefaultServiceNetworks =
    "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7,fe80::/10";

class Networks {
 public:
  // `peer` is "ip:port", "[ipv6]:port" or a bare address; an address that
  // does not parse (an empty one included) matches nothing.
  bool Contains(std::string_view peer) const;

 private:
  friend Result<Networks> ParseNetworks(std::string_view list);
  struct Net {
    std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
    bool v6 = false;
    int prefix = 0;
  };
  std::vector<Net> nets_;
};

// Blank entries are skipped, so an empty list trusts no network.
Result<Networks> ParseNetworks(std::string_view list);

}  // namespace service::middleware
