// Node subscriptions through the real bus connections (scripts/servers.sh):
// data reaches the engine stamped with its node, and a rebuild after the
// context ends subscribes the same nodes again cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "service/config/config.h"
#include "service/gateway/subscription/bus_node_subscriber.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/testenv.h"

namespace service::gateway::subscription {
namespace {

struct Sink {
  std::mutex mu;
  std::vector<model::DataMessage> got;
  PublishFunc func() {
    return [this](const model::DataMessage& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
    };
  }
  size_t count(const std::string& uid) {
    std::lock_guard lock(mu);
    return std::count_if(got.begin(), got.end(), [&](const auto& m) { return m.Uid == uid; });
  }
};

// Publishes a data message for uid on the selected bus.
using PublishRaw = std::function<void(const std::string& uid, const std::string& payload)>;

// subscribed(uid) tells whether the bus holds the node's subscription; gone(uid)
// whether it no longer does (the two need not be opposites where the broker
// cannot be asked directly).
void RoundTrips(const PublishRaw& publish_raw, const std::function<bool(const std::string&)>& subscribed,
                const std::function<bool(const std::string&)>& gone) {
  auto sub = NewNodeSubscriber();
  const std::string u1 = testenv::Unique("node"), u2 = testenv::Unique("node");
  for (int build = 0; build < 3; ++build) {
    Sink sink;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_FALSE(sub->Subscribe(ctx, {u1, u2}, sink.func())) << "build " << build;
    ASSERT_TRUE(testenv::Eventually([&] { return subscribed(u1) && subscribed(u2); }));
    publish_raw(u1, R"({"nodeId":"n1","fields":{"t":1},"uid":"wrong","time":5})");
    publish_raw(u2, "not json");  // dropped; the subscription goes on
    publish_raw(u2, R"({"nodeId":"n2","fields":{"t":2}})");
    ASSERT_TRUE(testenv::Eventually([&] { return sink.count(u1) == 1 && sink.count(u2) == 1; }))
        << "build " << build;
    cancel();
    sub->WaitCancellations();
    EXPECT_TRUE(testenv::Eventually([&] { return gone(u1) && gone(u2); }));
    EXPECT_EQ(sink.count(u1), 1u) << "delivered after the cancellation";
  }
}

TEST(NodeSubscriptionsOnBus, Mqtt) {
  REQUIRE_MQTT(broker);
  mq::mqtt::ClientOptions o;
  o.host = broker.host;
  o.port = broker.port;
  o.client_id = testenv::Unique("gw-sub-");
  auto c = mq::mqtt::MqttClient::Connect(o, nullptr);
  ASSERT_TRUE(c);
  mq::mqtt::Client = *c;
  mq::srv::DataAction = "mqtt";
  config::SetFileValue("data.action", "mqtt");
  // A second client watches what is delivered to a node's topic.
  o.client_id = testenv::Unique("gw-pub-");
  auto pub = mq::mqtt::MqttClient::Connect(o, nullptr);
  ASSERT_TRUE(pub);
  // MQTT subscriptions cannot be listed: Subscribe waits for the broker's
  // acknowledgement, and a node is gone when data published to it, followed
  // by a marker on the same connection, is not delivered.
  const std::string marker = testenv::Unique("data/marker");
  std::atomic<int> markers{0};
  ASSERT_FALSE((*pub)->Subscribe(marker, [&](auto&, auto&) { ++markers; }));
  auto gone = [&](const std::string& uid) {
    int before = markers;
    (*pub)->Publish("data/" + uid, R"({"fields":{"late":1}})");
    (*pub)->Publish(marker, "m");
    return testenv::Eventually([&] { return markers > before; });
  };
  RoundTrips([&](const std::string& uid, const std::string& p) { (*pub)->Publish("data/" + uid, p); },
             [](const std::string&) { return true; }, gone);
  mq::mqtt::Client->Disconnect(std::chrono::milliseconds(0));
  mq::mqtt::Client = nullptr;
}

TEST(NodeSubscriptionsOnBus, RabbitMq) {
  REQUIRE_RABBIT(broker);
  mq::rabbit::ConnectOptions o;
  o.host = broker.host;
  o.port = broker.port;
  o.username = broker.user;
  o.password = broker.pass;
  auto conn = mq::rabbit::AmqpConnection::Dial(o);
  ASSERT_TRUE(conn);
  auto ch = (*conn)->OpenChannel();
  ASSERT_TRUE(ch);
  mq::rabbit::Channel = *ch;
  mq::srv::DataAction = "rabbit";
  config::SetFileValue("data.action", "rabbit");
  auto consumer_exists = [&](const std::string& uid) {
    auto v = testenv::ManagementJson(broker, "/consumers/%2F");
    for (const auto& c : v.is_list() ? v.as_list() : ValueList{}) {
      if (testenv::Str(c.find("consumer_tag")) == "data." + uid) return true;
    }
    return false;
  };
  RoundTrips(
      [&](const std::string& uid, const std::string& p) {
        mq::srv::NewRabbitService("", "data")->Publish("data." + uid, p);
      },
      consumer_exists, [&](const std::string& uid) { return !consumer_exists(uid); });
  // A rebuild with a consumer tag still in use would have closed the channel.
  EXPECT_FALSE((*conn)->IsClosed());
  (*conn)->Close();
  mq::rabbit::Channel = nullptr;
  mq::srv::DataAction = "mqtt";
}

}  // namespace
}  // namespace service::gateway::subscription
