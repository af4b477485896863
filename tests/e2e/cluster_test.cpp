// Several replicas of the program sharing the gateways, over a real MQTT
// broker: 3 replicas, then the same gateways on 4. Every gateway is served by
// exactly one replica (the one the ownership function names), and a message
// of a node reaches each gateway that lists the node exactly once, also when
// the gateways listing one node live on different replicas.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "service/cluster/owner.h"
#include "service/json/json.h"
#include "service/mq/mqtt/client.h"
#include "service/mq/testenv.h"

namespace e2e {
namespace {

constexpr int kGateways = 16;
constexpr int kNodes = 8;

struct Request {
  std::string path, body;
};

std::vector<Request> Requests(Endpoint& ep) {
  std::vector<Request> out;
  for (const auto& r : ep.Requests()) {
    out.push_back({testenv::Str(r.find("path")), testenv::Str(r.find("body"))});
  }
  return out;
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!E2E_PROGRAM_READY && !testenv::Env("E2E_GATEWAY_BIN")) GTEST_SKIP() << "program not ready";
    auto b = testenv::MqttBroker();
    if (!b) GTEST_SKIP() << "no MQTT broker (run through scripts/servers.sh)";
    broker_ = *b;
    service::mq::mqtt::ClientOptions o;
    o.host = broker_.host;
    o.port = broker_.port;
    o.client_id = testenv::Unique("cluster-pub-");
    auto c = service::mq::mqtt::MqttClient::Connect(o, nullptr);
    ASSERT_TRUE(c) << c.error().text();
    publisher_ = *c;
    dir_ = TempDir();
    endpoint_ = std::make_unique<Endpoint>(dir_);
    for (int n = 0; n < kNodes; ++n) nodes_.push_back(testenv::Unique("cn"));
    // Gateway g lists two nodes; every node is listed by four gateways, which
    // the replicas share out between them.
    std::string records = "[";
    for (int g = 0; g < kGateways; ++g) {
      const std::string id = "gw-" + std::to_string(g);
      gateways_[id] = {nodes_[g % kNodes], nodes_[(g + 3) % kNodes]};
      if (g) records += ",";
      records += GatewayRecord(id, endpoint_->url("/" + id), gateways_[id], "realData");
    }
    platform_ = std::make_unique<Platform>(dir_, records + "]");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (size_t i = 0; i < replicas_.size(); ++i) {
        std::cerr << "replica " << i << " output:\n" << replicas_[i]->Log() << "\n";
      }
    }
    replicas_.clear();
  }

  void StartReplicas(int n) {
    replicas_.clear();
    for (int i = 0; i < n; ++i) {
      const std::string dir = dir_ + "/replicas-" + std::to_string(n) + "-" + std::to_string(i);
      std::filesystem::create_directories(dir);
      replicas_.push_back(std::make_unique<Service>(
          dir, platform_->port(),
          std::map<std::string, std::map<std::string, std::string>>{
              {"data", {{"action", "mqtt"}}},
              {"mqtt", {{"enable", "true"}, {"host", broker_.host}, {"port", std::to_string(broker_.port)},
                        // One configured id for all: each replica must make it its own.
                        {"clientId", "gateway-httpclient"}}},
              {"cluster", {{"replicas", std::to_string(n)}, {"index", std::to_string(i)}}},
          }));
    }
  }

  // The gateway ids that replica i lists in its status, once its build is done.
  std::set<std::string> Served(size_t i, int64_t replicas) {
    auto v = service::json::Parse(
        Http("GET", "http://127.0.0.1:" + std::to_string(replicas_[i]->management_port()) +
                        "/gatewayHttpclient/status.json")
            .body);
    std::set<std::string> ids;
    if (!v) return ids;
    const auto* cluster = v->find("cluster");
    EXPECT_TRUE(cluster && cluster->find("index")->as_number() == static_cast<double>(i) &&
                cluster->find("replicas")->as_number() == static_cast<double>(replicas));
    const auto* gateways = v->find("gateways");
    if (!gateways || !gateways->is_list()) return ids;
    for (const auto& g : gateways->as_list()) ids.insert(testenv::Str(g.find("id")));
    return ids;
  }

  // Probes every node until each (gateway, node) pair has been forwarded:
  // every replica is then subscribed and sending.
  void WaitForwarding() {
    std::set<std::pair<std::string, std::string>> want;
    for (const auto& [id, uids] : gateways_) {
      for (const auto& u : uids) want.insert({"/" + id, u});
    }
    ASSERT_TRUE(Eventually([&] {
      for (const auto& u : nodes_) publisher_->Publish("data/" + u, R"({"nodeId":"probe","fields":{}})");
      for (const auto& r : Requests(*endpoint_)) {
        if (r.body.find("probe") == std::string::npos) continue;
        for (const auto& u : nodes_) {
          if (r.body.find("\"" + u + "\"") != std::string::npos) want.erase({r.path, u});
        }
      }
      return want.empty();
    }, std::chrono::seconds(60))) << want.size() << " gateway/node pairs never forwarded";
  }

  // One message per node; each gateway gets each of its nodes' messages once.
  void ExpectEachMessageOncePerGateway(const std::string& round) {
    endpoint_->Forget();
    for (const auto& u : nodes_) {
      publisher_->Publish("data/" + u, R"({"nodeId":")" + round + R"(","fields":{"v":1}})");
    }
    std::map<std::pair<std::string, std::string>, int> want, got;
    size_t total = 0;
    for (const auto& [id, uids] : gateways_) {
      for (const auto& u : uids) want[{"/" + id, u}] = 1;
      total += uids.size();
    }
    auto count = [&] {
      got.clear();
      size_t n = 0;
      for (const auto& r : Requests(*endpoint_)) {
        if (r.body.find("\"nodeId\":\"" + round + "\"") == std::string::npos) continue;
        for (const auto& u : nodes_) {
          if (r.body.find("\"uid\":\"" + u + "\"") != std::string::npos) ++got[{r.path, u}];
        }
        ++n;
      }
      return n;
    };
    EXPECT_TRUE(Eventually([&] { return count() >= total; }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for duplicates to show
    count();
    EXPECT_EQ(got, want) << "round " << round;
  }

  void ExpectEveryGatewayServedOnce(int n) {
    std::vector<std::set<std::string>> served(n);
    ASSERT_TRUE(Eventually([&] {
      size_t total = 0;
      for (int i = 0; i < n; ++i) {
        served[i] = Served(i, n);
        total += served[i].size();
      }
      return total >= gateways_.size();
    }, std::chrono::seconds(30)));
    std::map<std::string, int> owners;
    for (int i = 0; i < n; ++i) {
      for (const auto& id : served[i]) {
        ++owners[id];
        EXPECT_EQ(service::cluster::Owner(id, n), i) << id << " served by replica " << i << " of " << n;
      }
    }
    for (const auto& [id, uids] : gateways_) EXPECT_EQ(owners[id], 1) << id << " with " << n << " replicas";
  }

  testenv::Mqtt broker_;
  std::shared_ptr<service::mq::mqtt::MqttClient> publisher_;
  std::string dir_;
  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<Platform> platform_;
  std::vector<std::string> nodes_;
  std::map<std::string, std::vector<std::string>> gateways_;
  std::vector<std::unique_ptr<Service>> replicas_;
};

TEST_F(Cluster, ThreeReplicasThenFourServeEveryGatewayOnce) {
  StartReplicas(3);
  ExpectEveryGatewayServedOnce(3);
  WaitForwarding();
  ExpectEachMessageOncePerGateway("three");

  // A replica count change restarts every replica with the new count.
  StartReplicas(4);
  ExpectEveryGatewayServedOnce(4);
  WaitForwarding();
  ExpectEachMessageOncePerGateway("four");
  for (auto& r : replicas_) EXPECT_TRUE(r->process().running()) << r->Log();
}

TEST_F(Cluster, AnIndexNotBelowTheReplicaCountIsRefused) {
  const std::string dir = dir_ + "/refused";
  std::filesystem::create_directories(dir);
  Service s(dir, platform_->port(), {{"cluster", {{"replicas", "3"}, {"index", "3"}}}});
  EXPECT_EQ(s.process().WaitExit(std::chrono::seconds(20)), 1);
  EXPECT_NE(s.Log().find("集群配置错误: cluster.index 3 必须小于 cluster.replicas 3"), std::string::npos)
      << s.Log();
}

}  // namespace
}  // namespace e2e
