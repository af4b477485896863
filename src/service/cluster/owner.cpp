#include "service/cluster/owner.h"

namespace service::cluster {

uint64_t Weight(std::string_view id, int64_t index) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (char c : id) mix(static_cast<unsigned char>(c));
  const auto u = static_cast<uint64_t>(index);
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(u >> (8 * i)));
  uint64_t z = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int64_t Owner(std::string_view id, int64_t replicas) {
  int64_t best = 0;
  uint64_t bestWeight = 0;
  for (int64_t i = 0; i < replicas; ++i) {
    const uint64_t w = Weight(id, i);
    if (i == 0 || w > bestWeight) {
      best = i;
      bestWeight = w;
    }
  }
  return best;
}

}  // namespace service::cluster
