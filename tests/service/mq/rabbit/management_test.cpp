// The management-API client and the process-wide values of a disabled bus.
#include <gtest/gtest.h>

#include "service/config/config.h"
#include "service/mq/rabbit/rabbit.h"

namespace service::mq::rabbit {
namespace {

// Configuration and ApiClient are process-wide, so each test starts from a reset configuration and
// a null client. The two buses get different hosts and ports, which lets an endpoint string reveal
// which pair was read.
class RabbitInit : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Reset();
    config::SetDefault("mqtt.host", std::string("mqtt.local"));
    config::SetDefault("mqtt.apiPort", int64_t{15672});
    config::SetDefault("rabbit.host", std::string("rabbit.local"));
    config::SetDefault("rabbit.apiPort", int64_t{15673});
    config::SetDefault("rabbit.routingKey", std::string("data."));
    ApiClient = nullptr;
  }
  void TearDown() override { config::Reset(); }
};

TEST_F(RabbitInit, ApiClientAddressFollowsDataAction) {
  struct Case {
    const char* action;
    const char* endpoint;
  } cases[] = {
      {"mqtt", "http://mqtt.local:15672"},
      {"rabbit", "http://rabbit.local:15673"},
      {"Rabbit", "http://:0"},  // neither: empty host, port 0, no error
      {"kafka", "http://:0"},
  };
  config::SetFileValue("data.mqApiEnable", "true");
  // InitApi runs again for each action in the same process, so every pass must replace the client
  // left by the one before.
  for (const auto& c : cases) {
    config::SetFileValue("data.action", c.action);
    InitApi();
    ASSERT_NE(ApiClient, nullptr) << c.action;
    EXPECT_EQ(ApiClient->endpoint, c.endpoint);
  }
}

TEST_F(RabbitInit, ApiClientOnlyWhenEnabled) {
  // SetUp cleared the client, so null here means that InitApi did not create one.
  config::SetFileValue("data.mqApiEnable", "false");
  InitApi();
  EXPECT_EQ(ApiClient, nullptr);
}

TEST(ManagementClient, AddressMustParse) {
  struct Case {
    const char* endpoint;
    bool ok;
  } cases[] = {
      {"http://host:15672", true},     {"http://10.0.0.1:15672", true},
      {"http://[::1]:15672", true},    {"http://:0", true},
      {"http://bad host:15672", false}, {"http://host:15x72", false},
      {"http://ho\nst:1", false},
  };
  for (const auto& c : cases) {
    auto client = NewManagementClient(c.endpoint, "u", "s3cret");
    EXPECT_EQ(bool(client), c.ok) << c.endpoint;
    if (!client) {
      EXPECT_EQ(client.error().text().find("s3cret"), std::string::npos);
    }
  }
}

// With the bus disabled, Init must not take over the other settings: the file says "other." and
// "q", yet RoutingKey stays "data." and Queue stays empty.
TEST_F(RabbitInit, DisabledLeavesDefaults) {
  config::SetFileValue("rabbit.enable", "false");
  config::SetFileValue("rabbit.routingKey", "other.");
  config::SetFileValue("rabbit.queue", "q");
  Init();
  EXPECT_EQ(Channel, nullptr);
  EXPECT_EQ(RoutingKey, "data.");
  EXPECT_EQ(Queue, "");
  Close();  // nothing to close
}

// Replicas that consumed from one queue would split its messages between them, so the index is
// appended once there are several. With one replica the index is ignored; with three, "orders" and
// index 2 give "orders-2".
TEST_F(RabbitInit, EachReplicaTakesItsOwnConfiguredQueue) {
  config::SetDefault("cluster.replicas", 1);
  config::SetFileValue("cluster.index", "2");
  EXPECT_EQ(QueueFromConfig(), "");  // a name per subscription, as with one replica
  config::SetFileValue("rabbit.queue", "orders");
  config::SetFileValue("cluster.index", "0");
  EXPECT_EQ(QueueFromConfig(), "orders");
  config::SetFileValue("cluster.replicas", "3");
  config::SetFileValue("cluster.index", "2");
  EXPECT_EQ(QueueFromConfig(), "orders-2");
}

TEST_F(RabbitInit, UnreachableBrokerIsFatal) {
  // The threadsafe style runs the test program afresh for the child instead of continuing from a
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // EXPECT_EXIT matches its pattern against standard error only, so standard output is
    // redirected there.
    dup2(2, 1);  // the process logger writes to standard output
    config::SetFileValue("rabbit.enable", "true");
    config::SetFileValue("rabbit.host", "127.0.0.1");
    config::SetFileValue("rabbit.port", "1");
    config::SetFileValue("rabbit.password", "pw/with?odd#chars");
    Init();
    // Reached only if Init returns; exit code 0 then fails the expectation of code 1.
    std::exit(0);
  };
  // The ".+" requires some cause to follow the fixed message.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "Rabbit客户端创建错误: .+");
}

}  // namespace
}  // namespace service::mq::rabbit
