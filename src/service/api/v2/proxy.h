#pragma once
// The proxy rule of platform requests: HTTP_PROXY for http and HTTPS_PROXY
// for https addresses, each name also accepted in lower case (the upper-case
// one wins when both are set); NO_PROXY / no_proxy lists the hosts reached
// directly; localhost and loopback addresses are never proxied.
#include <functional>
#include <string>
#include <string_view>

namespace service::api::v2 {

struct ProxySetting {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // comma-separated host list, as libcurl reads it
};

using EnvLookup = std::function<std::string(std::string_view name)>;

// The environment through getenv (unset and empty are the same).
std::string ProcessEnv(std::string_view name);

// The proxy for a request to scheme://host (host may carry a port and IPv6
// brackets).
ProxySetting ProxyFor(std::string_view scheme, std::string_view host,
                      const EnvLookup& env = ProcessEnv);

}  // namespace service::api::v2
