#pragma once
// Which replica serves a gateway: rendezvous (highest random weight) hashing.
// Every replica computes the same answer from the gateway id and the replica
// count alone, so replicas need not talk to each other; going from N to N+1
// replicas moves only the gateways the new index wins, about 1/(N+1).
//
//   if (cluster::Owner(gateway.ID, replicas) == index) build(gateway);
//   cluster::Owns(gateway.ID, 2, 3)                    // same test
//
// The weight of (id, index) is fixed on every machine and in every build:
//   h = FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3)
//       over the id's bytes followed by the index as 8 bytes, little-endian;
//   weight = SplitMix64 finaliser of h:
//       z = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9;
//       z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
//       weight = z ^ (z >> 31).
// The finaliser spreads FNV's weak high-bit mixing of the last bytes. The
// owner is the index with the highest weight; on a tie the lower index.
#include <cstdint>
#include <string_view>

namespace service::cluster {

uint64_t Weight(std::string_view id, int64_t index);

// The owning index in [0, replicas); 0 when replicas < 2.
int64_t Owner(std::string_view id, int64_t replicas);

inline bool Owns(std::string_view id, int64_t index, int64_t replicas) {
  return Owner(id, replicas) == index;
}

}  // namespace service::cluster
