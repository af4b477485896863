#include "service/cluster/owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::cluster {
namespace {

std::vector<std::string> Ids(int n) {
  // Ids as the platform makes them: sequential numbers and object ids.
  std::vector<std::string> ids;
  for (int i = 0; i < n / 2; ++i) ids.push_back(std::to_string(i + 1));
  for (int i = static_cast<int>(ids.size()); i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "65f0a1b2c3d4%012x", i * 7919);
    ids.push_back(buf);
  }
  return ids;
}

// The weights are part of the contract: replicas built from different
// versions or on different machines must agree on every owner.
TEST(Owner, WeightIsTheDocumentedHash) {
  // FNV-1a 64 of no bytes plus eight zero bytes, then the SplitMix64 finaliser.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 8; ++i) h = (h ^ 0) * 0x100000001b3ULL;
  uint64_t z = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  EXPECT_EQ(Weight("", 0), z ^ (z >> 31));
  // Pinned values (computed apart from this code): a change here reshuffles
  // every deployment.
  EXPECT_EQ(Weight("1", 0), 0x9d784ce35975c4b9ULL);
  EXPECT_EQ(Weight("1", 1), 0x3d7acf79729cd6e3ULL);
  EXPECT_EQ(Weight("65f0a1b2c3d4e5f6a7b8c9d0", 2), 0xdfe85873b364ae20ULL);
}

TEST(Owner, OneReplicaOwnsEverything) {
  for (const auto& id : Ids(100)) {
    EXPECT_EQ(Owner(id, 1), 0);
    EXPECT_EQ(Owner(id, 0), 0);
    EXPECT_TRUE(Owns(id, 0, 1));
  }
}

TEST(Owner, SharesAreEvenAndGrowingMovesAboutOneShare) {
  const auto ids = Ids(10'000);
  for (int64_t n = 2; n <= 8; ++n) {
    std::vector<int> share(n, 0);
    int moved = 0;
    for (const auto& id : ids) {
      const int64_t before = Owner(id, n);
      ASSERT_GE(before, 0);
      ASSERT_LT(before, n);
      ++share[before];
      const int64_t after = Owner(id, n + 1);
      if (after != before) {
        ++moved;
        // A gateway only ever moves to the new replica.
        EXPECT_EQ(after, n) << id;
      }
    }
    const double expected = static_cast<double>(ids.size()) / n;
    for (int64_t i = 0; i < n; ++i) {
      EXPECT_GE(share[i], expected * 0.9) << "index " << i << " of " << n;
      EXPECT_LE(share[i], expected * 1.1) << "index " << i << " of " << n;
    }
    const double oneShare = static_cast<double>(ids.size()) / (n + 1);
    EXPECT_GE(moved, 0.5 * oneShare) << n << " -> " << n + 1;
    EXPECT_LE(moved, 1.5 * oneShare) << n << " -> " << n + 1;
  }
}

}  // namespace
}  // namespace service::cluster
