#include "service/cluster/cluster.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "service/config/config.h"

namespace service::cluster {
namespace {

TEST(Cluster, IndexFromHostName) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"gateway-httpclient-2", 2}, {"gateway-httpclient-10", 10}, {"web01", 1},
      {"gateway-httpclient", 0},   {"", 0},                         {"7", 7},
      {"host-99999999999999999999", 0},  // does not fit
  };
  for (const auto& [host, index] : cases) EXPECT_EQ(IndexFromHostName(host), index) << host;
}

class ClusterConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Reset();
    config::SetDefault("cluster.replicas", 1);
    old_ = getenv("HOSTNAME") ? getenv("HOSTNAME") : "";
  }
  void TearDown() override {
    config::Reset();
    if (old_.empty()) unsetenv("HOSTNAME");
    else setenv("HOSTNAME", old_.c_str(), 1);
  }
  std::string old_;
};

TEST_F(ClusterConfig, DefaultsToOneReplicaWhateverTheHostName) {
  setenv("HOSTNAME", "web07", 1);
  auto p = FromConfig();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->index, 0);
  EXPECT_EQ(p->replicas, 1);
  EXPECT_FALSE(p->Shared());
}

TEST_F(ClusterConfig, IndexComesFromHostNameUnlessConfigured) {
  config::SetFileValue("cluster.replicas", "3");
  setenv("HOSTNAME", "gateway-httpclient-2", 1);
  auto p = FromConfig();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->index, 2);
  config::SetFileValue("cluster.index", "0");
  p = FromConfig();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->index, 0);
}

TEST_F(ClusterConfig, RefusesAnIndexOutsideTheReplicas) {
  setenv("HOSTNAME", "gateway-httpclient-3", 1);
  config::SetFileValue("cluster.replicas", "3");
  auto p = FromConfig();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "cluster.index 3 必须小于 cluster.replicas 3");
  config::SetFileValue("cluster.index", "-1");
  EXPECT_FALSE(FromConfig());
  config::SetFileValue("cluster.index", "0");
  for (const char* replicas : {"0", "1025"}) {
    config::SetFileValue("cluster.replicas", replicas);
    EXPECT_FALSE(FromConfig()) << replicas;
  }
}

TEST(Cluster, SuffixedOnlyWhenShared) {
  EXPECT_EQ(Suffixed("orders", {0, 1}), "orders");
  EXPECT_EQ(Suffixed("orders", {2, 3}), "orders-2");
  EXPECT_EQ(Suffixed("", {2, 3}), "");
}

}  // namespace
}  // namespace service::cluster
