// Durable delivery (delivery.mode=spool) end to end over a real MQTT broker:
// nothing is lost across an endpoint outage and a SIGKILL of the service, a
// node's messages arrive in order, and refused payloads wait as dead letters
// until they are replayed or deleted.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "e2e/harness.h"
#include "service/json/json.h"
#include "service/mq/testenv.h"

namespace e2e {
namespace {

// Sequence number s goes to node s % 3. The replay test spells out lists such as {0, 3} for node
// 0, so a change here must change them too.
constexpr int kNodes = 3;

// One request the endpoint recorded, reduced to what the tests compare: the node's uid, the
// sequence number and the status the endpoint answered with.
struct Received {
  std::string node;
  int seq = -1;  // -1 for a probe
  long status = 0;
};

// Bodies that do not parse to a JSON object are skipped. A missing or non-numeric seq leaves -1,
// which is how probes are told from numbered messages, and a missing status becomes 0.
std::vector<Received> Requests(Endpoint& ep) {
  std::vector<Received> out;
  for (const auto& r : ep.Requests()) {
    auto body = service::json::Parse(testenv::Str(r.find("body")));
    if (!body || !body->is_map()) continue;
    Received got;
    got.node = testenv::Str(body->find("uid"));
    const auto* fields = body->find("fields");
    const auto* seq = fields && fields->is_map() ? fields->find("seq") : nullptr;
    if (seq && seq->is_number()) got.seq = static_cast<int>(seq->as_number());
    const auto* status = r.find("status");
    got.status = status && status->is_number() ? static_cast<long>(status->as_number()) : 0;
    out.push_back(got);
  }
  return out;
}

void SetReply(Endpoint& ep, int status) {
  Http("PUT", ep.url("/_standin/reply"), R"({"status":)" + std::to_string(status) + "}");
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!E2E_PROGRAM_READY && !testenv::Env("E2E_GATEWAY_BIN")) GTEST_SKIP() << "program not ready";
    auto b = testenv::MqttBroker();
    if (!b) GTEST_SKIP() << "no MQTT broker (run through scripts/servers.sh)";
    broker_ = *b;
    dir_ = TempDir();
    endpoint_ = std::make_unique<Endpoint>(dir_);
    for (int n = 0; n < kNodes; ++n) nodes_.push_back(testenv::Unique("dn"));
    platform_ = std::make_unique<Platform>(
        dir_, "[" + GatewayRecord("gw-durable", endpoint_->url("/in"), nodes_, "realData") + "]");
    // Chosen once per test and not once per start, so a restarted service comes back under the
    // same client id and the broker can resume its session.
    clientId_ = testenv::Unique("durable-");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no service exists yet.
    if (HasFailure() && service_) std::cerr << "service output:\n" << service_->Log() << "\n";
  }

  // Each name gets its own working directory, but the spool directory is the same for all starts,
  // so a second service finds what the first one left. The new Service is built before the old one
  // is released, so a test must end the old process first.
  void StartService(const std::string& name) {
    const std::string dir = dir_ + "/" + name;
    std::filesystem::create_directories(dir);
    service_ = std::make_unique<Service>(
        dir, platform_->port(),
        std::map<std::string, std::map<std::string, std::string>>{
            {"data", {{"action", "mqtt"}}},
            {"mqtt", {{"enable", "true"}, {"host", broker_.host}, {"port", std::to_string(broker_.port)},
                      {"clientId", clientId_}}},
            {"delivery", {{"mode", "spool"}, {"dir", dir_ + "/spool"}}},
            {"gateway", {{"concurrency", "4"}, {"keepAlive", "true"}}},
        });
  }

  // QoS 1, as the platform's own publishers send.
  void Publish(const std::string& node, const std::string& payload) {
    // The single quotes carry the JSON's double quotes through the shell, so a payload must not
    // contain a single quote itself.
    const std::string cmd = "mosquitto_pub -q 1 -h " + broker_.host + " -p " + std::to_string(broker_.port) +
                            " -t 'data/" + node + "' -m '" + payload + "'";
    // With QoS 1 mosquitto_pub exits after the broker has acknowledged the message, so consecutive
    // calls reach the broker in order.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The end is exclusive: PublishRange(6, 9) sends 6, 7 and 8, one to each node.
  void PublishRange(int from, int to) {
    for (int seq = from; seq < to; ++seq) {
      Publish(nodes_[seq % kNodes], R"({"nodeId":"n","fields":{"seq":)" + std::to_string(seq) + "}}");
    }
  }

  // Probes until the service is subscribed: a probe reaches the endpoint.
  void WaitSubscribed() {
    ASSERT_TRUE(Eventually([&] {
      Publish(nodes_[0], R"({"nodeId":"probe","fields":{}})");
      for (const auto& r : Requests(*endpoint_)) {
        // The answer's status does not matter here, so this also works while the endpoint refuses
        // everything. Several probes may be sent before one is seen, so later counts are lower
        // bounds or leave probes out.
        if (r.seq == -1) return true;
      }
      return false;
    }, std::chrono::seconds(30)));
  }

  // The payloads waiting in the gateway's spool, from status.json.
  double SpoolDepth() {
    // Gives -1 whenever the figure cannot be read, which keeps a caller polling for a minimum
    // depth. Only the first gateway is read, as the fixture configures just one.
    auto v = service::json::Parse(Manage("GET", "/status.json").body);
    const auto* gateways = v ? v->find("gateways") : nullptr;
    if (!gateways || !gateways->is_list() || gateways->as_list().empty()) return -1;
    const auto* spool = gateways->as_list()[0].find("spool");
    const auto* payloads = spool ? spool->find("payloads") : nullptr;
    return payloads && payloads->is_number() ? payloads->as_number() : -1;
  }

  Reply Manage(const std::string& method, const std::string& path) {
    return Http(method, "http://127.0.0.1:" + std::to_string(service_->management_port()) +
                            "/gatewayHttpclient" + path);
  }

  testenv::Mqtt broker_;
  std::string dir_;
  std::string clientId_;
  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<Platform> platform_;
  std::vector<std::string> nodes_;
  // Declared last and so destroyed first, while the platform and the endpoint it talks to still
  // exist.
  std::unique_ptr<Service> service_;
};

TEST_F(Durable, NothingIsLostAcrossAnOutageAndASigkill) {
  // Set before the service starts, so no payload is accepted and everything has to stay in the
  // spool.
  SetReply(*endpoint_, 503);
  StartService("first");
  WaitSubscribed();
  PublishRange(0, 30);
  // Every message is in the spool (the probes too) before the kill.
  ASSERT_TRUE(Eventually([&] { return SpoolDepth() >= 31; }, std::chrono::seconds(30)));

  // SIGKILL cannot be caught, so the service gets no chance to save anything on its way out; only
  // what is already on disk survives.
  ASSERT_EQ(::kill(service_->process().pid(), SIGKILL), 0);
  // The old process must be gone before a second one uses the same spool and client id.
  service_->process().WaitExit(std::chrono::seconds(10));
  PublishRange(30, 60);  // the broker keeps them for the persistent session

  SetReply(*endpoint_, 200);
  StartService("second");
  std::map<std::string, std::vector<int>> delivered;
  ASSERT_TRUE(Eventually([&] {
    // Requests returns the whole record on each poll, so the lists are rebuilt to avoid counting a
    // request twice.
    delivered.clear();
    size_t n = 0;
    for (const auto& r : Requests(*endpoint_)) {
      // Attempts answered with 503 are recorded too; only accepted, numbered payloads count as
      // delivered.
      if (r.status != 200 || r.seq < 0) continue;
      delivered[r.node].push_back(r.seq);
      ++n;
    }
    return n >= 60;
  }, std::chrono::seconds(60))) << "delivered " << delivered.size() << " nodes";
  for (int n = 0; n < kNodes; ++n) {
    std::vector<int> want;
    // Node 1 expects 1, 4, 7 up to 58, twenty numbers. Comparing whole lists catches loss,
    // duplicates and wrong order together.
    for (int seq = n; seq < 60; seq += kNodes) want.push_back(seq);
    EXPECT_EQ(delivered[nodes_[n]], want) << "node " << n;
  }
}

TEST_F(Durable, RefusedPayloadsAreListedReplayedAndDeleted) {
  SetReply(*endpoint_, 400);
  StartService("only");
  WaitSubscribed();
  PublishRange(0, 6);
  service::Value page;
  ASSERT_TRUE(Eventually([&] {
    auto v = service::json::Parse(Manage("GET", "/deadletters?limit=100").body);
    if (!v || !v->find("total") || v->find("total")->as_number() < 7) return false;  // the probe too
    page = *v;
    return true;
  }, std::chrono::seconds(30)));
  const auto& items = page.find("deadletters")->as_list();
  EXPECT_EQ(testenv::Str(items[0].find("gatewayId")), "gw-durable");
  EXPECT_EQ(items[0].find("status")->as_number(), 400);
  // The published payload carries no uid, so finding one shows that the dead letter holds the
  // encoded form meant for the endpoint.
  EXPECT_NE(testenv::Str(items[0].find("payload")).find("\"uid\""), std::string::npos);

  // With at least 7 dead letters, offset 5 still leaves a full page of 2.
  auto paged = service::json::Parse(Manage("GET", "/deadletters?gateway=gw-durable&limit=2&offset=5").body);
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->find("deadletters")->as_list().size(), 2u);
  EXPECT_EQ(Manage("GET", "/deadletters?limit=x").status, 400);
  auto none = service::json::Parse(Manage("GET", "/deadletters?gateway=other").body);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->find("total")->as_number(), 0);

  // Replayed once the endpoint takes them: each node's payloads in order.
  endpoint_->Forget();
  // Must come before the replay, or the payloads would be refused again.
  SetReply(*endpoint_, 200);
  auto replayed = Manage("POST", "/deadletters/replay?gateway=gw-durable");
  EXPECT_EQ(replayed.status, 200) << replayed.body;
  std::map<std::string, std::vector<int>> delivered;
  ASSERT_TRUE(Eventually([&] {
    delivered.clear();
    size_t n = 0;
    for (const auto& r : Requests(*endpoint_)) {
      if (r.status == 200 && r.seq >= 0) {
        delivered[r.node].push_back(r.seq);
        ++n;
      }
    }
    return n >= 6;
  }));
  EXPECT_EQ(delivered[nodes_[0]], (std::vector<int>{0, 3}));
  EXPECT_EQ(delivered[nodes_[1]], (std::vector<int>{1, 4}));
  auto empty = service::json::Parse(Manage("GET", "/deadletters").body);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->find("total")->as_number(), 0);

  // Refused again, then deleted.
  SetReply(*endpoint_, 422);
  PublishRange(6, 9);
  ASSERT_TRUE(Eventually([&] {
    auto v = service::json::Parse(Manage("GET", "/deadletters").body);
    return v && v->find("total")->as_number() >= 3;
  }));
  auto deleted = service::json::Parse(Manage("DELETE", "/deadletters").body);
  ASSERT_TRUE(deleted);
  // The list was empty before this round, so exactly 6, 7 and 8 are deleted.
  EXPECT_EQ(deleted->find("deleted")->as_number(), 3);
  auto after = service::json::Parse(Manage("GET", "/deadletters").body);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find("total")->as_number(), 0);
}

}  // namespace
}  // namespace e2e
