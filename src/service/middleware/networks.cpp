/*
 * Decides whether a peer's address lies in one of the configured networks. ParseNetworks turns the
 * comma-separated text into binary entries, and Contains reduces a peer to the same form and
 * compares leading bits entry by entry until one fits. Both rely on one layout, IPv4 in the first
 * four bytes with v6 false and IPv4-mapped addresses folded into it, so they must change together.
 */
#include "service/middleware/networks.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace service::middleware {
namespace {

struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address in text form; an IPv4-mapped IPv6 address is
// given as its IPv4 address.
std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

// The address part of "ip:port", "[ipv6]:port" or a bare address.
std::string_view HostOf(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const size_t close = peer.find(']');
    return close == std::string_view::npos ? std::string_view() : peer.substr(1, close - 1);
  }
  const size_t colon = peer.find(':');
  // A single colon sets off a port; a second one marks an unbracketed IPv6 address, which is left
  // whole.
  if (colon != std::string_view::npos && peer.find(':', colon + 1) == std::string_view::npos) {
    return peer.substr(0, colon);  // IPv4 with a port
  }
  return peer;  // a bare address, IPv6 included
}

bool PrefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  // Returning here also keeps /128 in bounds: whole is then 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

bool Networks::Contains(std::string_view peer) const {
  const auto a = ParseAddress(HostOf(peer));
  if (!a) return false;
  for (const Net& n : nets_) {
    if (n.v6 == a->v6 && PrefixEqual(n.addr, a->bytes, n.prefix)) return true;
  }
  return false;
}

Result<Networks> ParseNetworks(std::string_view list) {
  Networks out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // The first bad entry ends the parse with an error, so a partly read list is never returned.
    auto bad = [&](std::string_view why) {
      return Error("bad CIDR \"" + std::string(entry) + "\" in auth.serviceNetworks: " + std::string(why));
    };
    const size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return bad("no prefix length (\"/n\")");
    const std::string_view host = entry.substr(0, slash), bits = entry.substr(slash + 1);
    Address a;
    const std::string h(host);
    if (h.size() > INET6_ADDRSTRLEN) return bad("not an IP address");
    if (inet_pton(AF_INET, h.c_str(), a.bytes.data()) != 1) {
      if (inet_pton(AF_INET6, h.c_str(), a.bytes.data()) != 1) return bad("not an IP address");
      a.v6 = true;
    }
    int prefix = -1;
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    const int max = a.v6 ? 128 : 32;
    // The end check refuses trailing text such as "8x", which from_chars alone would read as 8.
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > max) {
      return bad("prefix length not within 0.." + std::to_string(max));
    }
    // Peers are matched as IPv4 when they are IPv4-mapped, so such a
    // network is kept as the IPv4 network it covers.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.v6 && prefix >= 96 && std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::memset(a.bytes.data() + 4, 0, 12);
      a.v6 = false;
      prefix -= 96;
    }
    out.nets_.push_back({a.bytes, a.v6, prefix});
  }
  return out;
}

}  // namespace service::middleware
