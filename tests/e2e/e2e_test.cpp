// The whole service end to end: a stand-in platform serves the gateway
// records, node data is published on the broker (MQTT or RabbitMQ), and
// stand-in endpoints record what the service sends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "e2e/harness.h"
#include "service/mq/mqtt/client.h"
#include "service/mq/rabbit/connection.h"
#include "service/mq/testenv.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Publishes node data the way the platform does.
class BusPublisher {
 public:
  // The fixture owns the publisher through a pointer to this base, so deleting it needs a virtual
  // destructor.
  virtual ~BusPublisher() = default;
  virtual void Publish(const std::string& uid, const std::string& payload) = 0;
  // Service settings that select and reach this bus.
  virtual std::map<std::string, std::map<std::string, std::string>> Settings() = 0;
  // Consumers (RabbitMQ) of the node; -1 where the broker cannot tell.
  virtual int Subscriptions(const std::string& uid) = 0;
};

// Publishes over MQTT on topic data/<uid>. If the connection fails, client_ stays null and Publish
// does nothing, so a test notices it when its probes never arrive.
class MqttPublisher : public BusPublisher {
 public:
  explicit MqttPublisher(testenv::Mqtt b) : b_(std::move(b)) {
    service::mq::mqtt::ClientOptions o;
    o.host = b_.host;
    o.port = b_.port;
    // A broker drops an existing client when another connects with the same id, so the id must be
    // unique among concurrent runs.
    o.client_id = testenv::Unique("e2e-pub-");
    auto c = service::mq::mqtt::MqttClient::Connect(o, nullptr);
    if (c) client_ = *c;
  }
  void Publish(const std::string& uid, const std::string& payload) override {
    if (client_) client_->Publish("data/" + uid, payload);
  }
  std::map<std::string, std::map<std::string, std::string>> Settings() override {
    return {{"data", {{"action", "mqtt"}}},
            {"mqtt", {{"enable", "true"}, {"host", b_.host}, {"port", std::to_string(b_.port)}}}};
  }
  // Tests compare the result with 0 and skip their subscription count on this bus.
  int Subscriptions(const std::string&) override { return -1; }

 private:
  testenv::Mqtt b_;
  std::shared_ptr<service::mq::mqtt::MqttClient> client_;
};

// Publishes to the topic exchange "data" with routing key data.<uid>. The connection and channel
// are opened in the constructor; if either step fails, ch_ stays null and Publish does nothing.
class RabbitPublisher : public BusPublisher {
 public:
  explicit RabbitPublisher(testenv::Rabbit b) : b_(std::move(b)) {
    service::mq::rabbit::ConnectOptions o;
    o.host = b_.host;
    o.port = b_.port;
    o.username = b_.user;
    o.password = b_.pass;
    auto c = service::mq::rabbit::AmqpConnection::Dial(o);
    if (!c) return;
    conn_ = *c;
    auto ch = conn_->OpenChannel();
    if (!ch) return;
    ch_ = *ch;
    // Publishing to an exchange that does not exist closes the channel, and probes may go out
    // before the service has set anything up. RabbitMQ refuses to redeclare an exchange with
    // different properties, so these must agree with the service's own declaration.
    ch_->ExchangeDeclare("data", "topic", true, false, false);
  }
  void Publish(const std::string& uid, const std::string& payload) override {
    if (ch_) ch_->Publish("data", "data." + uid, false, false, {"text/plain", 1}, payload);
  }
  std::map<std::string, std::map<std::string, std::string>> Settings() override {
    // The password holds "/", "?" and "#": the service must log in with it.
    return {{"data", {{"action", "rabbit"}}},
            {"rabbit",
             {{"enable", "true"}, {"host", b_.host}, {"port", std::to_string(b_.port)},
              {"username", b_.user}, {"password", b_.pass}}}};
  }
  // Asks the management API for the consumers of the default virtual host, whose name "/" is
  // written %2F in the path. Consumers tagged exactly data.<uid> are counted, so 2 would mean a
  // double subscription; a reply that is not a list counts as 0.
  int Subscriptions(const std::string& uid) override {
    auto v = testenv::ManagementJson(b_, "/consumers/%2F");
    int n = 0;
    for (const auto& c : v.is_list() ? v.as_list() : service::ValueList{}) {
      n += testenv::Str(c.find("consumer_tag")) == "data." + uid;
    }
    return n;
  }

 private:
  testenv::Rabbit b_;
  std::shared_ptr<service::mq::rabbit::AmqpConnection> conn_;
  std::shared_ptr<service::mq::rabbit::AmqpChannel> ch_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it is written in, which
// here has to be the test or SetUp itself.
#define REQUIRE_PROGRAM()                                                          \
  if (!E2E_PROGRAM_READY && !testenv::Env("E2E_GATEWAY_BIN"))                      \
  GTEST_SKIP() << "the program does not yet start the forwarding driver and "    \
                  "connect the message bus, so there is nothing to test end to end"

// The word appears both as node id and as field name, so it survives in a forwarded body whether
// the gateway sends the whole record, a template with the node id or a list of tags.
const char* kProbe = R"({"nodeId":"probe","fields":{"probe":1}})";

// Keeps the order of arrival. The match is on the bare word anywhere in the body, so a test's own
// payloads must never contain "probe".
std::vector<std::string> WithoutProbes(const std::vector<std::string>& bodies) {
  std::vector<std::string> out;
  for (const auto& b : bodies) {
    if (b.find("probe") == std::string::npos) out.push_back(b);
  }
  return out;
}

// Runs each test once per message bus. SetUp only picks the publisher; a test first creates its
// endpoints, because the gateway records given to Start need their URLs, then calls WaitForwarding
// before it sends anything that counts.
class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM();
    if (GetParam() == "mqtt") {
      auto b = testenv::MqttBroker();
      if (!b) GTEST_SKIP() << "no MQTT broker (run through scripts/servers.sh)";
      bus_ = std::make_unique<MqttPublisher>(*b);
    } else {
      auto b = testenv::RabbitBroker();
      if (!b) GTEST_SKIP() << "no RabbitMQ broker (run through scripts/servers.sh)";
      bus_ = std::make_unique<RabbitPublisher>(*b);
    }
    dir_ = TempDir();
  }
  void TearDown() override {
    // The log is read through the Service object, so this has to happen before the reset.
    if (HasFailure() && service_) std::cerr << "service output:\n" << service_->Log() << "\n";
    service_.reset();
  }

  // The platform starts first because the service needs its port. Extra settings are merged key by
  // key over those of the bus, so a test can add or replace one key of a section without losing
  // the others.
  void Start(const std::string& records, std::map<std::string, std::map<std::string, std::string>> extra = {}) {
    platform_ = std::make_unique<Platform>(dir_, records);
    auto settings = bus_->Settings();
    for (const auto& [s, kv] : extra) {
      for (const auto& [k, v] : kv) settings[s][k] = v;
    }
    service_ = std::make_unique<Service>(dir_, platform_->port(), settings);
  }

  // Publishes probes until the endpoint has received one: the service is then
  // subscribed and forwarding.
  void WaitForwarding(const std::string& uid, Endpoint& ep) {
    ASSERT_TRUE(Eventually([&] {
      // A service that has ended will never forward, so the wait stops early and the assertion
      // after it fails with the log.
      if (!service_->process().running()) return true;
      bus_->Publish(uid, kProbe);
      auto bodies = ep.Bodies();
      return std::any_of(bodies.begin(), bodies.end(),
                         [](const std::string& b) { return b.find("probe") != std::string::npos; });
    }, std::chrono::seconds(40)));
    ASSERT_TRUE(service_->process().running()) << service_->Log();
  }

  std::string dir_;
  std::unique_ptr<BusPublisher> bus_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Service> service_;
};

TEST_P(EndToEnd, RealDataIsForwardedAsItsJsonEncoding) {
  Endpoint ep(dir_);
  const std::string uid = testenv::Unique("u");
  Start("[" + GatewayRecord("gw1", ep.url(), {uid}, "realData") + "]");
  WaitForwarding(uid, ep);
  // The payload claims another uid; the forwarded record must carry the one from the topic or
  // routing key.
  bus_->Publish(uid, R"({"modelId":"m1","nodeId":"n1","fields":{"t1":21.5,"s":"<a&b>","big":1e21},)"
                     R"("uid":"someone-else","time":1700000000123})");
  const std::string want = R"({"modelId":"m1","nodeId":"n1","fields":{"big":1e+21,"s":"\u003ca\u0026b\u003e",)"
                           R"("t1":21.5},"uid":")" + uid + R"(","time":1700000000123,"inputMap":null})";
  ASSERT_TRUE(Eventually([&] { return !WithoutProbes(ep.Bodies()).empty(); }));
  EXPECT_EQ(WithoutProbes(ep.Bodies()), std::vector<std::string>{want});
}

TEST_P(EndToEnd, RealDataWithATemplate) {
  Endpoint ep(dir_);
  const std::string uid = testenv::Unique("u");
  Start("[" + GatewayRecord("gw-tmpl", ep.url(), {uid}, "realData", 1,
                            R"({{.Uid}}|{{.NodeID}}|{{index .Fields "t1"}})") + "]");
  WaitForwarding(uid, ep);
  bus_->Publish(uid, R"({"nodeId":"n1","fields":{"t1":21.5}})");
  ASSERT_TRUE(Eventually([&] { return !WithoutProbes(ep.Bodies()).empty(); }));
  // The fields come from three places: the uid from the bus address, the node id from the payload
  // and t1 from its fields, with 21.5 printed unchanged.
  EXPECT_EQ(WithoutProbes(ep.Bodies()), std::vector<std::string>{uid + "|n1|21.5"});
}

TEST_P(EndToEnd, BatchSendsTheLatestDataPoints) {
  Endpoint ep(dir_);
  const std::string uid = testenv::Unique("u");
  Start("[" + GatewayRecord("gw-batch", ep.url(), {uid}, "", 1) + "]");
  WaitForwarding(uid, ep);
  bus_->Publish(uid, R"({"nodeId":"n1","fields":{"t1":1.5,"t2":"x"},"time":1700000000123})");
  // The published time 1700000000123 is expected as 170000000012, without its last digit.
  const std::string p1 = R"({"tagId":"t1","uid":")" + uid + R"(","time":170000000012,"value":1.5})";
  const std::string p2 = R"({"tagId":"t2","uid":")" + uid + R"(","time":170000000012,"value":"x"})";
  // Both points must be in the same body. Probes are not filtered out here, since a batch may
  // carry the probe's tag beside these two.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& b : ep.Bodies()) {
      if (b.find(p1) != std::string::npos && b.find(p2) != std::string::npos) return true;
    }
    return false;
  })) << ::testing::PrintToString(ep.Bodies());
}

TEST_P(EndToEnd, TwoGatewaysListingOneNodeShareOneSubscription) {
  Endpoint a(dir_, "a"), b(dir_, "b");
  const std::string uid = testenv::Unique("u");
  Start("[" + GatewayRecord("gw-a", a.url(), {uid}, "realData") + "," +
        GatewayRecord("gw-b", b.url(), {uid}, "realData") + "]");
  // One gateway forwarding says nothing about the other, so both are awaited before messages are
  // counted.
  WaitForwarding(uid, a);
  WaitForwarding(uid, b);
  for (int i = 0; i < 5; ++i) {
    bus_->Publish(uid, R"({"nodeId":"n","fields":{"i":)" + std::to_string(i) + "}}");
  }
  for (Endpoint* ep : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return WithoutProbes(ep->Bodies()).size() >= 5; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for duplicates to show
  EXPECT_EQ(WithoutProbes(a.Bodies()).size(), 5u);
  EXPECT_EQ(WithoutProbes(b.Bodies()).size(), 5u);
  // Once the count has reached 1 it must still be 1 a second later, which catches a second
  // consumer that shows up late.
  if (bus_->Subscriptions(uid) >= 0) {  // the broker's figures lag a little
    EXPECT_TRUE(Eventually([&] { return bus_->Subscriptions(uid) == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(bus_->Subscriptions(uid), 1);
  }
}

TEST_P(EndToEnd, PayloadThatIsNotJsonIsDroppedAndTheServiceGoesOn) {
  Endpoint ep(dir_);
  const std::string uid = testenv::Unique("u");
  Start("[" + GatewayRecord("gw1", ep.url(), {uid}, "realData") + "]");
  WaitForwarding(uid, ep);
  bus_->Publish(uid, "this is not json");
  // Waiting for the error line proves the bad payload was handled before the good one is sent, so
  // the single body below is not just a matter of timing.
  ASSERT_TRUE(Eventually([&] { return service_->Log().find("接收采集数据格式转换错误:") != std::string::npos; }));
  bus_->Publish(uid, R"({"nodeId":"after","fields":{}})");
  ASSERT_TRUE(Eventually([&] { return !WithoutProbes(ep.Bodies()).empty(); }));
  auto bodies = WithoutProbes(ep.Bodies());
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr(R"("nodeId":"after")"));
  EXPECT_TRUE(service_->process().running());
}

TEST_P(EndToEnd, ReloadUnderLoadNeverSubscribesANodeTwice) {
  Endpoint ep(dir_);
  const std::string u1 = testenv::Unique("u"), u2 = testenv::Unique("u");
  Start("[" + GatewayRecord("gw1", ep.url(), {u1, u2}, "realData") + "]");
  WaitForwarding(u1, ep);
  std::atomic<bool> stop{false};
  // Keeps both nodes busy, alternating between them about every 2 ms, so that the reloads happen
  // while messages are in flight.
  std::jthread load([&] {
    for (int i = 0; !stop; ++i) {
      bus_->Publish(i % 2 ? u1 : u2, R"({"nodeId":"load","fields":{"i":)" + std::to_string(i) + "}}");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < 4; ++i) {
    auto r = service_->Reload();
    ASSERT_EQ(r.status, 200) << r.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  stop = true;
  load.join();
  ASSERT_TRUE(service_->process().running());
  // Old records are dropped so that only a probe forwarded after the last reload can satisfy the
  // wait.
  ep.Forget();
  WaitForwarding(u2, ep);
  const std::string log = service_->Log();
  EXPECT_EQ(log.find("订阅节点"), std::string::npos) << "a subscription failed";
  EXPECT_EQ(log.find("取消 "), std::string::npos) << "a cancellation failed";
  // Shows that the reloads really did unsubscribe; without it, the two checks for missing error
  // lines could pass because nothing happened.
  EXPECT_THAT(log, HasSubstr("取消订阅, " + u1));
  for (const auto& uid : {u1, u2}) {
    const int subs = bus_->Subscriptions(uid);
    if (subs >= 0) {
      EXPECT_TRUE(Eventually([&] { return bus_->Subscriptions(uid) == 1; })) << uid;
    }
  }
}

TEST_P(EndToEnd, SlowGatewayLosesOnlyItsOwnMessagesAndTheOtherGetsEveryOneInOrder) {
  Endpoint slow(dir_, "slow"), healthy(dir_, "healthy");
  const std::string uid = testenv::Unique("u");
  Start("[" + GatewayRecord("gw-slow", slow.url(), {uid}, "realData") + "," +
        GatewayRecord("gw-healthy", healthy.url(), {uid}, "realData") + "]");
  WaitForwarding(uid, slow);
  WaitForwarding(uid, healthy);
  // Only the slow endpoint's answers are delayed, by half a second each, and only after both
  // gateways are known to forward.
  ASSERT_EQ(Http("PUT", slow.url("/_standin/reply"), R"({"delay":0.5})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // probes still on their way
  slow.Forget();
  healthy.Forget();

  // 15 messages a second, which the healthy endpoint easily keeps up with.
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    bus_->Publish(uid, R"({"nodeId":"n","fields":{"i":)" + std::to_string(i) + "}}");
    std::this_thread::sleep_for(std::chrono::milliseconds(66));
  }
  // The healthy gateway gets every message, in the order of publishing.
  ASSERT_TRUE(Eventually([&] { return WithoutProbes(healthy.Bodies()).size() >= kMessages; }))
      << WithoutProbes(healthy.Bodies()).size();
  const auto got = WithoutProbes(healthy.Bodies());
  ASSERT_EQ(got.size(), size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) {
    // The closing brace is part of the match, so message 1 is not mistaken for 10 to 19.
    EXPECT_THAT(got[i], HasSubstr(R"("fields":{"i":)" + std::to_string(i) + "}")) << i;
  }
  // The slow one, busy half a second per message, keeps the message in hand
  // and a queue of 10; the rest found no room within 100 ms and was dropped.
  std::this_thread::sleep_for(std::chrono::seconds(6));  // its queue drains
  // Sending takes about 4 seconds, in which the slow endpoint finishes around 8 messages. With 10
  // queued and one in hand that makes about 19, between the lower bound of 11 and the upper bound
  // of 30. Draining 11 messages takes 5.5 seconds, hence the wait of 6.
  const auto slow_got = WithoutProbes(slow.Bodies());
  EXPECT_GE(slow_got.size(), 11u);
  EXPECT_LT(slow_got.size(), size_t{kMessages / 2});
  int last = -1;  // what it did get came in order
  for (const auto& body : slow_got) {
    const auto at = body.find(R"("fields":{"i":)");
    ASSERT_NE(at, std::string::npos) << body;
    // The searched text is 14 characters long, so the number starts right after it; atoi stops at
    // the closing brace.
    const int i = std::atoi(body.c_str() + at + 14);
    // Strictly greater, so a repeated message fails as well as one out of order.
    EXPECT_GT(i, last) << body;
    last = i;
  }
  EXPECT_TRUE(service_->process().running());
}

// An endpoint 50 ms away takes at most 20 payloads a second one at a time;
// with 16 in flight (payloads of different nodes) a gateway keeps up with
// 100 a second, and each node's payloads still arrive in order.
TEST_P(EndToEnd, ConcurrentSendsKeepUpWithARemoteEndpointAndEachNodesOrder) {
  Endpoint ep(dir_);
  std::vector<std::string> uids;
  for (int n = 0; n < 10; ++n) uids.push_back(testenv::Unique("u"));
  // The setting goes in through Start's extra argument and adds a gateway section to the bus
  // settings.
  Start("[" + GatewayRecord("gw-concurrent", ep.url(), uids, "realData") + "]",
        {{"gateway", {{"concurrency", "16"}}}});
  WaitForwarding(uids[0], ep);
  ASSERT_EQ(Http("PUT", ep.url("/_standin/reply"), R"({"delay":0.05})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // probes still on their way
  ep.Forget();

  constexpr int kMessages = 500;  // 100 a second over 10 nodes
  for (int i = 0; i < kMessages; ++i) {
    // Message i belongs to node i % 10, so each node gets 50 messages, numbered in steps of 10.
    bus_->Publish(uids[i % uids.size()], R"({"nodeId":"n","fields":{"i":)" + std::to_string(i) + "}}");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Eventually([&] { return WithoutProbes(ep.Bodies()).size() >= kMessages; },
                         std::chrono::seconds(60)))
      << WithoutProbes(ep.Bodies()).size();
  const auto got = WithoutProbes(ep.Bodies());
  // The wait accepts 500 or more; this check also rejects duplicates.
  EXPECT_EQ(got.size(), size_t{kMessages});
  std::map<std::string, std::vector<int>> byNode;
  for (const auto& body : got) {
    const auto at = body.find(R"("fields":{"i":)");
    ASSERT_NE(at, std::string::npos) << body;
    const int i = std::atoi(body.c_str() + at + 14);
    // The node is worked out from the number, for example 37 belongs to uids[7], and the next
    // check confirms that the body names the same node. Order is compared within a node only,
    // since payloads of different nodes may overtake each other.
    byNode[uids[i % uids.size()]].push_back(i);
    EXPECT_THAT(body, HasSubstr("\"uid\":\"" + uids[i % uids.size()] + "\"")) << body;
  }
  ASSERT_EQ(byNode.size(), uids.size());
  for (const auto& [uid, seen] : byNode) {
    EXPECT_EQ(seen.size(), size_t{kMessages} / uids.size()) << uid;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << uid << ": " << ::testing::PrintToString(seen);
  }
  EXPECT_TRUE(service_->process().running());
}

// Two kinds of failure at once: a message nested too deeply to parse, and a gateway whose template
// divides by zero. Neither may stop the other gateway or the service.
TEST_P(EndToEnd, TooDeepAMessageAndAFailingTemplateLeaveTheNextMessageForwarded) {
  Endpoint ep(dir_, "plain"), failing(dir_, "failing");
  const std::string uid = testenv::Unique("u");
  Start("[" + GatewayRecord("gw-plain", ep.url(), {uid}, "realData") + "," +
        GatewayRecord("gw-failing", failing.url(), {uid}, "realData", 1,
                      R"({{.NodeID}}{{div 1 0}})") + "]");
  // Only the plain gateway is awaited, because the failing one never gets a body out.
  WaitForwarding(uid, ep);
  std::string deep = R"({"nodeId":"deep","fields":{"a":)";
  // 300,000 nested arrays are valid JSON, so the refusal has to come from the parser's depth
  // limit, as the log check for "exceeded max depth" confirms.
  for (int i = 0; i < 300'000; ++i) deep += '[';
  for (int i = 0; i < 300'000; ++i) deep += ']';
  deep += "}}";
  bus_->Publish(uid, deep);
  bus_->Publish(uid, R"({"nodeId":"after","fields":{"t":1}})");
  ASSERT_TRUE(Eventually([&] { return !WithoutProbes(ep.Bodies()).empty(); }));
  const auto got = WithoutProbes(ep.Bodies());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr(R"("nodeId":"after")"));
  ASSERT_TRUE(Eventually([&] { return service_->Log().find("网关 gw-failing 启动错误: ") != std::string::npos; }));
  EXPECT_THAT(service_->Log(), HasSubstr("接收采集数据格式转换错误:invalid JSON at offset"));
  EXPECT_THAT(service_->Log(), HasSubstr("exceeded max depth"));
  EXPECT_TRUE(WithoutProbes(failing.Bodies()).empty());
  EXPECT_TRUE(service_->process().running());
}

// The parameter doubles as the test name suffix, so a new value has to be unique and use only
// characters gtest allows in names.
INSTANTIATE_TEST_SUITE_P(Bus, EndToEnd, ::testing::Values("mqtt", "rabbit"),
                         [](const auto& info) { return info.param; });

// Starts a mosquitto of its own on a free port, because the test stops the broker and must not
// take the shared one away from other tests.
TEST(EndToEndBroker, LostMqttBrokerEndsTheServiceWithTheFatalLine) {
  REQUIRE_PROGRAM();
  auto mosquitto = testenv::Env("TEST_MOSQUITTO_BIN");
  if (!mosquitto) GTEST_SKIP() << "no mosquitto (run through scripts/servers.sh)";
  const std::string dir = TempDir();
  const int port = FreePort();
  // Mosquitto started as root switches to another account unless the configuration names root.
  WriteFile(dir + "/mosquitto.conf",
            "user root\nlistener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n");
  Process broker({*mosquitto, "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
  ASSERT_TRUE(Eventually([&] { return PortOpen(port); }));
  Platform platform(dir, "[]");
  Service service(dir, platform.port(),
                  {{"mqtt", {{"enable", "true"}, {"host", "127.0.0.1"}, {"port", std::to_string(port)}}}});
  // A successful reload shows that the service is up, so the broker disappears under a running
  // service and not during its start.
  ASSERT_TRUE(Eventually([&] { return service.Reload().status == 200; })) << service.Log();
  broker.Stop();
  // The service is expected to exit by itself with code 1 once the connection is lost; nothing
  // here signals it.
  EXPECT_EQ(service.process().WaitExit(std::chrono::seconds(30)), 1);
  EXPECT_THAT(service.Log(), HasSubstr("MQTT Lost Handler错误: "));
}

}  // namespace
}  // namespace e2e
