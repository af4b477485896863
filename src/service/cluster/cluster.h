#pragma once
// This replica's place among the replicas that share the gateways: its index
// and the replica count, from the settings `cluster.index` and
// `cluster.replicas`. The index defaults to the number at the end of the host
// name, as Kubernetes names the pods of a StatefulSet ("gateway-httpclient-2"
// is index 2), so one configuration serves every pod.
//
//   auto place = cluster::FromConfig();         // error text when index >= replicas
//   if (!place) stdlog::Fatal(...);
//   cluster::Suffixed("orders", *place)          // "orders-2" with replicas > 1
#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::cluster {

inline constexpr int64_t kMaxReplicas = 1024;

struct Place {
  int64_t index = 0;
  int64_t replicas = 1;  // 1 to kMaxReplicas
  bool Shared() const { return replicas > 1; }
};

// The decimal number that ends the host name; 0 when it ends in no digit or
// the number does not fit.
int64_t IndexFromHostName(std::string_view host);

// The environment variable HOSTNAME when set and not empty, else the system's.
std::string HostName();

// The place the configuration gives. An unset index is taken from the host
// name when there are several replicas, and is 0 with one. An index below 0
// or not below the replica count, or a replica count below 1, is an error.
Result<Place> FromConfig();

// A broker-side name that replicas must not share (a queue, a client id):
// the name, "-" and the index when replicas > 1; unchanged otherwise and when
// the name is empty.
std::string Suffixed(std::string_view name, const Place& place);

}  // namespace service::cluster
