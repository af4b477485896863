/*
 * Picks the proxy for one request from its scheme and host and from environment variables read
 * through a lookup function. The host is first stripped of port and brackets and tested for
 * loopback; only other hosts lead to a lookup.
 */
#include "service/api/v2/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

namespace service::api::v2 {
namespace {

// An upper-case variable set to empty counts as unset, so the lower-case one is then used.
std::string FirstSet(const EnvLookup& env, std::string_view upper, std::string_view lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

// The bare host name of "host", "host:port", "[v6]" or "[v6]:port".
std::string BareHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  // A single colon marks a port, so "host:8080" gives "host"; with two or more the text is an
  // unbracketed IPv6 address, and "::1" stays whole.
  if (auto colon = host.find(':');
      colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return std::string(host);
}

bool IsLoopback(const std::string& host) {
  std::string lower;
  for (char c : host)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // ".localhost" has 10 characters, so a longer name has a label before the dot.
  if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

ProxySetting ProxyFor(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  ProxySetting out;
  if (IsLoopback(BareHost(host))) return out;
  out.proxy = scheme == "https" ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                                : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (!out.proxy.empty()) out.no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  return out;
}

}  // namespace service::api::v2
