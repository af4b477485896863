// The realtime subscription service on both buses, against the brokers that
// scripts/servers.sh starts; without them only the no-connection cases run.
#include "service/mq/srv/srv.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/testenv.h"

namespace service::mq::srv {
namespace {

// Records deliveries for a test. Handlers run on the bus client's thread, hence the mutex. The
// handler holds a pointer to this object, so the subscription has to end before the Inbox goes out
// of scope.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  Handler handler() {
    return [this](const std::string& t, const std::string& p) {
      std::lock_guard lock(mu);
      got.emplace_back(t, p);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Clears both global connections and expects an error from every call. A service object can be
// built without a connection; only its operations fail.
TEST(RealtimeService, WithoutAConnectionSubscribingFails) {
  mqtt::Client = nullptr;
  rabbit::Channel = nullptr;
  for (const char* action : {"mqtt", "rabbit", ""}) {
    DataAction = action;
    EXPECT_TRUE(DefaultRealtimeUidDataHandler("pumpA", [](auto&, auto&) {})) << action;
  }
  EXPECT_TRUE(mqttService().UnSubUid("pumpA"));
  EXPECT_TRUE(NewRabbitService("q", "data")->UnSubUid("pumpA"));
  EXPECT_TRUE(NewRabbitService("q", "data")->Publish("data.pumpA", "{}"));
}

// Installs a live client in the global that the service reads. TearDown also runs after a skipped
// or failed SetUp, so it has to cope with a client that was never created.
class MqttRealtime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testenv::MqttBroker();
    if (!b) GTEST_SKIP() << "no MQTT broker (run through scripts/servers.sh)";
    mqtt::ClientOptions o;
    o.host = b->host;
    o.port = b->port;
    // A broker drops the older session when a second client connects with the same id, so each
    // test run takes its own.
    o.client_id = testenv::Unique("gw-srv-");
    auto c = mqtt::MqttClient::Connect(o, nullptr);
    ASSERT_TRUE(c) << c.error().text();
    mqtt::Client = *c;
    mqtt::Topic = "data/";
  }
  void TearDown() override {
    if (mqtt::Client) mqtt::Client->Disconnect(std::chrono::milliseconds(0));
    mqtt::Client = nullptr;
    DataAction = "mqtt";
  }
};

// The choice of bus is case-sensitive: "RABBIT", "Rabbit" and the empty string all end up on MQTT.
// Each action gets a full round of subscribing, receiving and unsubscribing under a new uid.
TEST_F(MqttRealtime, AnyActionButExactlyRabbitUsesMqtt) {
  for (const char* action : {"mqtt", "RABBIT", "Rabbit", ""}) {
    DataAction = action;
    const std::string uid = testenv::Unique("pump");
    Inbox inbox;
    ASSERT_FALSE(DefaultRealtimeUidDataHandler(uid, inbox.handler())) << action;
    ASSERT_FALSE(mqttService().Publish("data/" + uid, "{\"uid\":\"x\"}"));
    ASSERT_TRUE(testenv::Eventually([&] { return inbox.size() == 1; })) << action;
    EXPECT_EQ(inbox.got[0].first, "data/" + uid);
    EXPECT_EQ(inbox.got[0].second, "{\"uid\":\"x\"}");

    ASSERT_FALSE(mqttService().UnSubUid(uid));
    // A marker shows that nothing more arrives without waiting out a timeout. The same client
    // publishes "late" and then "m", so once the marker is in, a still active subscription would
    // already have delivered "late".
    const std::string marker = testenv::Unique("marker");
    Inbox markers;
    ASSERT_FALSE(mqttService().Consume("data/" + marker, markers.handler()));
    ASSERT_FALSE(mqttService().Publish("data/" + uid, "late"));
    ASSERT_FALSE(mqttService().Publish("data/" + marker, "m"));
    ASSERT_TRUE(testenv::Eventually([&] { return markers.size() == 1; }));
    EXPECT_EQ(inbox.size(), 1u) << "delivered after UnSubUid";
    EXPECT_FALSE(mqttService().UnSub("data/" + marker));
  }
}

// Dials the broker and installs the channel in the global that the service uses. conn_ keeps the
// connection so that TearDown can close it, which also ends any consumer a failed test left
// behind.
class RabbitRealtime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testenv::RabbitBroker();
    if (!b) GTEST_SKIP() << "no RabbitMQ broker (run through scripts/servers.sh)";
    broker_ = *b;
    rabbit::ConnectOptions o;
    o.host = b->host;
    o.port = b->port;
    o.username = b->user;
    o.password = b->pass;
    auto c = rabbit::AmqpConnection::Dial(o);
    ASSERT_TRUE(c) << c.error().text();
    conn_ = *c;
    auto ch = conn_->OpenChannel();
    ASSERT_TRUE(ch);
    rabbit::Channel = *ch;
    rabbit::RoutingKey = "data.";
    // An empty name makes each subscription generate its own queue; tests that want a shared one
    // set it after SetUp.
    rabbit::Queue = "";
    DataAction = "rabbit";
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    // These globals outlive the fixture, so values that single tests change are put back here.
    rabbit::ManualAck = false;
    rabbit::Channel = nullptr;
    rabbit::Queue = "";
    DataAction = "mqtt";
  }
  // The consumers of the test broker by tag, with their queue names.
  std::map<std::string, std::string> Consumers() {
    std::map<std::string, std::string> out;
    auto v = testenv::ManagementJson(broker_, "/consumers/%2F");
    // A failed request gives an empty map, which a polling caller treats as not there yet.
    if (!v.is_list()) return out;
    for (const auto& c : v.as_list()) {
      const auto* q = c.find("queue");
      out[testenv::Str(c.find("consumer_tag"))] = q ? testenv::Str(q->find("name")) : "";
    }
    return out;
  }
  testenv::Rabbit broker_;
  std::shared_ptr<rabbit::AmqpConnection> conn_;
};

// Follows two subscriptions through the broker. The consumer tag is "data." plus the uid, which
// makes it the way to look up the generated queue; the queue's flags, binding and routing are then
// checked by that name.
TEST_F(RabbitRealtime, EachNodeGetsAGeneratedQueueBoundToDataWithItsRoutingKey) {
  const std::string a = testenv::Unique("pumpA"), b = testenv::Unique("pumpB");
  Inbox inbox_a, inbox_b;
  ASSERT_FALSE(DefaultRealtimeUidDataHandler(a, inbox_a.handler()));
  ASSERT_FALSE(DefaultRealtimeUidDataHandler(b, inbox_b.handler()));

  std::map<std::string, std::string> consumers;
  ASSERT_TRUE(testenv::Eventually([&] {
    consumers = Consumers();
    return consumers.count("data." + a) && consumers.count("data." + b);
  }));
  const std::string qa = consumers["data." + a], qb = consumers["data." + b];
  // The word "queue" followed by exactly ten letters or digits.
  const std::regex generated("queue[0-9a-zA-Z]{10}");
  EXPECT_TRUE(std::regex_match(qa, generated)) << qa;
  EXPECT_TRUE(std::regex_match(qb, generated)) << qb;
  EXPECT_NE(qa, qb);
  for (const auto& [queue, key] : {std::pair{qa, "data." + a}, std::pair{qb, "data." + b}}) {
    auto q = testenv::ManagementJson(broker_, "/queues/%2F/" + queue);
    EXPECT_TRUE(q.find("durable") && q.find("durable")->as_bool());
    EXPECT_TRUE(q.find("auto_delete") && q.find("auto_delete")->as_bool());
    // Lists the bindings that start at the exchange "data". One entry must have both the queue and
    // its key; finding them in two separate entries would not count.
    auto bindings = testenv::ManagementJson(broker_, "/exchanges/%2F/data/bindings/source");
    bool bound = false;
    for (const auto& bnd : bindings.is_list() ? bindings.as_list() : service::ValueList{}) {
      bound |= testenv::Str(bnd.find("destination")) == queue && testenv::Str(bnd.find("routing_key")) == key;
    }
    EXPECT_TRUE(bound) << queue << " " << key;
  }
  auto ex = testenv::ManagementJson(broker_, "/exchanges/%2F/data");
  EXPECT_EQ(testenv::Str(ex.find("type")), "topic");

  // Publishing goes through the exchange to the one node's handler.
  auto svc = NewRabbitService("", "data");
  ASSERT_FALSE(svc->Publish("data." + a, "{\"v\":1}"));
  ASSERT_TRUE(testenv::Eventually([&] { return inbox_a.size() == 1; }));
  EXPECT_EQ(inbox_a.got[0].first, "data." + a);
  EXPECT_EQ(inbox_a.got[0].second, "{\"v\":1}");
  // The topic exchange routes by key, so the subscription of the other uid stays empty.
  EXPECT_EQ(inbox_b.size(), 0u);

  // UnSubUid cancels the consumer; its generated queue goes with it.
  ASSERT_FALSE(svc->UnSubUid(a));
  EXPECT_TRUE(testenv::Eventually([&] { return Consumers().count("data." + a) == 0; }));
  EXPECT_TRUE(testenv::Eventually(
      [&] { return testenv::Management(broker_, "GET", "/queues/%2F/" + qa).status == 404; }));
  // UnSub takes the whole routing key, while UnSubUid above takes the bare uid.
  EXPECT_FALSE(svc->UnSub("data." + b));
}

// Spooling acknowledges each delivery after its handler, with a window of
// deliveries awaiting their ack; otherwise the broker counts them delivered
// as they leave.
TEST_F(RabbitRealtime, ManualAckConsumersAwaitTheirAcknowledgements) {
  for (bool manual : {false, true}) {
    // Set before subscribing, because the acknowledgement mode is fixed when the consumer is
    // registered.
    rabbit::ManualAck = manual;
    const std::string uid = testenv::Unique("ack");
    Inbox inbox;
    ASSERT_FALSE(DefaultRealtimeUidDataHandler(uid, inbox.handler()));
    service::Value consumer;
    // The management API can lag behind the broker, so the list is read until the entry with this
    // tag shows its ack_required field.
    ASSERT_TRUE(testenv::Eventually([&] {
      auto v = testenv::ManagementJson(broker_, "/consumers/%2F");
      for (const auto& c : v.is_list() ? v.as_list() : service::ValueList{}) {
        if (testenv::Str(c.find("consumer_tag")) == "data." + uid) consumer = c;
      }
      return consumer.find("ack_required") != nullptr;
    }));
    EXPECT_EQ(consumer.find("ack_required")->as_bool(), manual);
    ASSERT_NE(consumer.find("prefetch_count"), nullptr);
    // The window is 20 with manual acknowledgements and 1 otherwise.
    EXPECT_EQ(consumer.find("prefetch_count")->as_number(), manual ? 20 : 1);
    auto svc = NewRabbitService("", "data");
    // 30 messages exceed the window of 20: in manual mode the last ten can arrive only after
    // earlier ones were acknowledged, so the full count shows that acknowledgements are sent.
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(svc->Publish("data." + uid, std::to_string(i)));
    EXPECT_TRUE(testenv::Eventually([&] { return inbox.size() == 30; }));
    EXPECT_FALSE(svc->UnSubUid(uid));
  }
}

// Two consumers on one queue compete for its messages, so the one published for b may reach the
// handler registered for a. Both therefore write into the same Inbox, and the routing key of the
// delivery tells whose message it was.
TEST_F(RabbitRealtime, ConfiguredQueueIsSharedByAllNodes) {
  rabbit::Queue = testenv::Unique("shared-");
  const std::string a = testenv::Unique("n"), b = testenv::Unique("n");
  Inbox inbox;
  ASSERT_FALSE(DefaultRealtimeUidDataHandler(a, inbox.handler()));
  ASSERT_FALSE(DefaultRealtimeUidDataHandler(b, inbox.handler()));
  std::map<std::string, std::string> consumers;
  ASSERT_TRUE(testenv::Eventually([&] {
    consumers = Consumers();
    return consumers.count("data." + a) && consumers.count("data." + b);
  }));
  EXPECT_EQ(consumers["data." + a], rabbit::Queue);
  EXPECT_EQ(consumers["data." + b], rabbit::Queue);
  auto svc = NewRabbitService(rabbit::Queue, "data");
  ASSERT_FALSE(svc->Publish("data." + b, "x"));
  ASSERT_TRUE(testenv::Eventually([&] { return inbox.size() == 1; }));
  EXPECT_EQ(inbox.got[0].first, "data." + b);  // the delivery's own routing key
  EXPECT_FALSE(svc->UnSubUid(a));
  EXPECT_FALSE(svc->UnSubUid(b));
}

}  // namespace
}  // namespace service::mq::srv
