// What the client sends when it connects, and how it reports failures; checked
// against a broker stand-in, so no server is needed.
#include <gtest/gtest.h>

#include <future>

#include "service/config/config.h"
#include "service/mq/mqtt/client.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/testenv.h"
#include "service/mq/mqtt/fake_broker.h"

namespace service::mq::mqtt {
namespace {

// Checks the fields of the CONNECT packet, the options read from configuration, and how failed,
// lost and closed connections are reported, up to Init ending the process. fake::MqttBroker serves
// a single connection on a loopback port, so a test or table row that needs one makes its own. The
// configuration store and the environment belong to the whole process, and the tests that set them
// reset or restore them so that nothing carries over. A Connect result is true on success, but the
// result of Subscribe, Publish or Unsubscribe is true on error.
TEST(MqttConnect, ConnectPacketFollowsTheOptions) {
  struct Case {
    std::string username, password;
    bool user_sent, pass_sent;
  } cases[] = {
      {"", "", false, false},
      {"", "secret", false, false},  // a password without a user name is not sent
      {"admin", "", true, false},
      {"admin", "p/a?s#s", true, true},
  };
  for (const auto& c : cases) {
    fake::MqttBroker broker(/*drop_after_connack=*/false);
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = broker.port();
    o.client_id = "gw-client-1";
    o.username = c.username;
    o.password = c.password;
    auto client = MqttClient::Connect(o, nullptr);
    ASSERT_TRUE(client) << client.error().text();
    const auto& p = broker.connect();
    EXPECT_EQ(p.protocol, "MQTT");
    EXPECT_EQ(p.level, 4);  // 3.1.1 only
    EXPECT_EQ(p.keep_alive, 60);
    EXPECT_EQ(p.client_id, "gw-client-1");
    EXPECT_TRUE(p.flags & 0x02) << "clean session";
    EXPECT_FALSE(p.flags & 0x04) << "no will";
    // The masked bits become bool first, because 0x80 does not compare equal to true. MQTT 3.1.1
    // allows the password flag only together with the user name flag: "admin" with a password
    // gives 0xc2, clean session included, and a password alone leaves 0x02.
    EXPECT_EQ(bool(p.flags & 0x80), c.user_sent) << c.username;
    EXPECT_EQ(bool(p.flags & 0x40), c.pass_sent) << c.username;
    if (c.user_sent) {
      EXPECT_EQ(p.username, c.username);
    }
    if (c.pass_sent) {
      EXPECT_EQ(p.password, c.password);
    }
    (*client)->Disconnect(std::chrono::milliseconds(0));
  }
}

TEST(MqttOptions, EachReplicaTakesItsOwnClientId) {
  config::Reset();
  config::SetDefault("cluster.replicas", 1);
  config::SetFileValue("mqtt.clientId", "gateway-httpclient");
  config::SetFileValue("cluster.index", "0");
  EXPECT_EQ(OptionsFromConfig().client_id, "gateway-httpclient");
  // With one replica the id stays as configured; with three, the replica's index is appended,
  // since connections sharing one id would push each other off the broker.
  config::SetFileValue("cluster.replicas", "3");
  config::SetFileValue("cluster.index", "1");
  EXPECT_EQ(OptionsFromConfig().client_id, "gateway-httpclient-1");
  config::Reset();
}

// Spooling needs an id that survives restarts: the operator's, else one made
// from the host name instead of the random built-in default.
TEST(MqttOptions, ClientIdAndDurabilityFollowTheDeliveryMode) {
  struct Case {
    const char* mode;
    const char* file_id;  // nullptr: not set in the file
    const char* env_id;   // nullptr: not set in the environment
    int replicas, index;
    std::string want;
  } cases[] = {
      {"drop", nullptr, nullptr, 1, 0, "random-default"},
      {"drop", nullptr, nullptr, 3, 1, "random-default-1"},
      {"spool", nullptr, nullptr, 1, 0, "gateway-httpclient-edge-box"},
      {"spool", nullptr, nullptr, 3, 2, "gateway-httpclient-edge-box-2"},
      {"spool", "plant-gw", nullptr, 1, 0, "plant-gw"},
      {"spool", "plant-gw", nullptr, 3, 1, "plant-gw-1"},
      {"spool", nullptr, "env-gw", 1, 0, "env-gw"},
  };
  const char* host = std::getenv("HOSTNAME");
  // Copied now, since setenv may invalidate the pointer that getenv returned. Afterwards host only
  // tells whether the variable was set at all.
  const std::string saved_host = host ? host : "";
  setenv("HOSTNAME", "edge-box", 1);
  for (const auto& c : cases) {
    config::Reset();
    // In spool mode a default does not count as a chosen id: with none in the file or environment,
    // host edge-box and index 2 of 3 give gateway-httpclient-edge-box-2.
    config::SetDefault("mqtt.clientId", "random-default");
    config::SetDefault("delivery.mode", "drop");
    config::SetDefault("cluster.replicas", 1);
    config::SetFileValue("delivery.mode", c.mode);
    config::SetFileValue("cluster.replicas", std::to_string(c.replicas));
    config::SetFileValue("cluster.index", std::to_string(c.index));
    if (c.file_id) config::SetFileValue("mqtt.clientId", c.file_id);
    if (c.env_id) setenv("MQTT.CLIENTID", c.env_id, 1);
    const ClientOptions o = OptionsFromConfig();
    // Removed as soon as the options are read, so that it cannot override the id in another row or
    // test.
    unsetenv("MQTT.CLIENTID");
    EXPECT_EQ(o.client_id, c.want) << c.mode << " " << c.replicas;
    EXPECT_EQ(o.durable, std::string(c.mode) == "spool");
  }
  if (host) {
    setenv("HOSTNAME", saved_host.c_str(), 1);
  } else {
    unsetenv("HOSTNAME");
  }
  config::Reset();
}

TEST(MqttConnect, RefusedConnectionIsAnError) {
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = 1;  // privileged and unused on loopback
  o.client_id = "x";
  o.connect_timeout = std::chrono::seconds(2);
  auto client = MqttClient::Connect(o, nullptr);
  EXPECT_FALSE(client);
  EXPECT_FALSE(client.error().text().empty());
}

TEST(MqttConnect, LostConnectionCallsTheLostHandlerOnce) {
  fake::MqttBroker broker(/*drop_after_connack=*/true);
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = broker.port();
  o.client_id = "lost";
  // Declared before the client and so destroyed after it, which keeps the handler's references
  // valid while the client goes away.
  std::promise<std::string> lost;
  std::atomic<int> calls{0};
  auto client = MqttClient::Connect(o, [&](const std::string& cause) {
    // A promise takes one value; a second set_value would throw inside the handler.
    if (calls++ == 0) lost.set_value(cause);
  });
  ASSERT_TRUE(client) << client.error().text();
  auto cause = lost.get_future();
  ASSERT_EQ(cause.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(cause.get().empty());
}

TEST(MqttConnect, DisconnectedClientReportsErrorsInsteadOfThrowing) {
  fake::MqttBroker broker(false);
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = broker.port();
  o.client_id = "closed";
  auto client = MqttClient::Connect(o, nullptr);
  ASSERT_TRUE(client);
  (*client)->Disconnect(std::chrono::milliseconds(0));
  (*client)->Disconnect(std::chrono::milliseconds(0));  // twice is harmless
  EXPECT_TRUE((*client)->Subscribe("data/x", [](auto&, auto&) {}));
  EXPECT_TRUE((*client)->Publish("data/x", "{}"));
  EXPECT_TRUE((*client)->Unsubscribe("data/x"));
}

// Init's process-wide values and fatal lines.
class MqttInit : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Reset();
    config::SetDefault("mqtt.topic", std::string("data/"));
    config::SetDefault("mqtt.clientId", std::string("gw-init"));
    config::SetDefault("mqtt.host", std::string("127.0.0.1"));
  }
  void TearDown() override { config::Reset(); }
};

TEST_F(MqttInit, DisabledLeavesClientAbsentAndTopicDefault) {
  config::SetFileValue("mqtt.enable", "false");
  config::SetFileValue("mqtt.topic", "other/");
  Init();
  EXPECT_EQ(Client, nullptr);
  // The configured other/ is not taken over, because Init leaves Topic alone while MQTT is
  // disabled.
  EXPECT_EQ(Topic, "data/");
  Close();  // nothing to close
}

TEST_F(MqttInit, FatalLines) {
  // This style starts the test binary anew for the death test instead of going on in a plain fork,
  // where locks held by other threads could stay locked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process logger writes to standard output; the death test reads
  // standard error.
  auto run = [](bool drop) {
    dup2(2, 1);
    config::SetFileValue("mqtt.enable", "true");
    std::optional<fake::MqttBroker> broker;
    if (drop) {
      broker.emplace(true);
      config::SetFileValue("mqtt.port", std::to_string(broker->port()));
    } else {
      config::SetFileValue("mqtt.port", "1");
    }
    Init();
    // The loss may be reported by another thread after Init has returned, so this one must stay
    // alive. If nothing ends the process in 30 seconds, exit code 0 fails the expected 1.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::exit(0);
  };
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(1), "MQTT 客户端创建错误: .+");
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(1), "MQTT Lost Handler错误: .+");
}

}  // namespace
}  // namespace service::mq::mqtt
