#include "service/cluster/cluster.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "service/config/config.h"

namespace service::cluster {

int64_t IndexFromHostName(std::string_view host) {
  size_t start = host.size();
  while (start > 0 && host[start - 1] >= '0' && host[start - 1] <= '9') --start;
  if (start == host.size()) return 0;
  int64_t n = 0;
  for (size_t i = start; i < host.size(); ++i) {
    const int d = host[i] - '0';
    if (n > (INT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

std::string HostName() {
  if (const char* env = std::getenv("HOSTNAME"); env && *env) return env;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<Place> FromConfig() {
  Place p;
  p.replicas = config::GetInt("cluster.replicas");
  const std::string index = config::GetString("cluster.index");
  // With one replica the host name is not consulted: a machine named
  // "web01" must start as it always did.
  if (!index.empty()) {
    p.index = config::GetInt("cluster.index");
  } else if (p.replicas > 1) {
    p.index = IndexFromHostName(HostName());
  }
  // Ownership weighs every replica for each gateway: the count stays small.
  if (p.replicas < 1 || p.replicas > kMaxReplicas) {
    return Error(fmt::format("cluster.replicas {} 必须在 1 到 {} 之间", p.replicas, kMaxReplicas));
  }
  if (p.index < 0) return Error(fmt::format("cluster.index {} 不能为负数", p.index));
  if (p.index >= p.replicas) {
    return Error(fmt::format("cluster.index {} 必须小于 cluster.replicas {}", p.index, p.replicas));
  }
  return p;
}

std::string Suffixed(std::string_view name, const Place& place) {
  if (!place.Shared() || name.empty()) return std::string(name);
  return fmt::format("{}-{}", name, place.index);
}

}  // namespace service::cluster
