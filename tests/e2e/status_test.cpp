// The delivery figures of a running program fed over a real MQTT broker:
// /metrics, /status.json and the status page in headless Chromium, with one
// gateway for each outcome (delivered, refused by status, unreachable, not
// renderable, dropping behind a slow endpoint) and gateways whose names are
// the names of a script object's own members. The unreachable gateway's query
// values (URL and params) show nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "service/json/json.h"
#include "service/metrics/exposition.h"
#include "service/metrics/status_page.h"
#include "service/mq/mqtt/client.h"
#include "service/mq/testenv.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kSecret = "pa55-not-shown";
constexpr const char* kApiKey = "k3y-not-shown";
constexpr const char* kSite = "s1te-not-shown";

// One gateway of the test: its record, its node and what it is fed.
struct Gw {
  std::string name, uid;
  int messages;  // after the warm-up
};

double Num(const service::Value& gateway, const char* key) {
  const service::Value* v = gateway.find(key);
  return v && v->is_number() ? v->as_number() : -1;
}

// The JSON of status.json, or null when it cannot be read.
service::Value StatusOf(int port) {
  auto r = Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/gatewayHttpclient/status.json");
  if (r.status != 200) return {};
  auto v = service::json::Parse(r.body);
  return v ? *v : service::Value();
}

const service::Value* GatewayIn(const service::Value& status, const std::string& name) {
  const service::Value* list = status.find("gateways");
  if (!list || !list->is_list()) return nullptr;
  for (const auto& g : list->as_list()) {
    if (g.find("name") && g.find("name")->as_string() == name) return &g;
  }
  return nullptr;
}

// "name{labels} value" lines of a Prometheus exposition.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

// Runs Chromium headless on the URL with the given extra flags; its standard
// output, or nullopt when it did not end well within two minutes.
std::optional<std::string> Chromium(const std::string& url, std::vector<std::string> flags,
                                    const std::string& dir) {
  const std::string profile = dir + "/chromium-profile-" + std::to_string(FreePort());
  std::vector<std::string> argv = {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                   "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--disable-dev-shm-usage",
                                   "--user-data-dir=" + profile,
                                   // lets the page's polls run before the DOM is taken
                                   "--virtual-time-budget=5000"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(url);
  const std::string out = dir + "/chromium-" + std::to_string(FreePort()) + ".out";
  // Process sends both streams to one log: a shell keeps standard output
  // apart from Chromium's own chatter.
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "> '" + out + "' 2> '" + out + ".err'";
  Process shell({"sh", "-c", cmd}, out + ".sh");
  if (shell.WaitExit(std::chrono::minutes(2)) != 0) return std::nullopt;
  return ReadFile(out);
}

// The rows of the page's table by gateway name: the row's class, and its
// cells' text by the cell's class.
using Rows = std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>>;
Rows RowsOf(const std::string& dom) {
  const std::regex row(R"re(<tr data-name="([^"]*)"( class="([^"]*)")?>(.*?)</tr>)re");
  const std::regex cellRe(R"re(<td class="(?:num )?([A-Za-z]+)[^"]*"[^>]*>([^<]*)</td>)re");
  Rows rows;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator(); ++it) {
    std::map<std::string, std::string> cells;
    const std::string inner = (*it)[4];
    for (auto c = std::sregex_iterator(inner.begin(), inner.end(), cellRe); c != std::sregex_iterator(); ++c) {
      cells[(*c)[1]] = (*c)[2];
    }
    rows[(*it)[1]] = {(*it)[3], cells};
  }
  return rows;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class StatusFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!E2E_PROGRAM_READY) GTEST_SKIP() << "the program does not yet run the forwarding driver";
    auto b = testenv::MqttBroker();
    if (!b) GTEST_SKIP() << "no MQTT broker (run through scripts/servers.sh)";
    broker_ = *b;
    service::mq::mqtt::ClientOptions o;
    o.host = broker_.host;
    o.port = broker_.port;
    o.client_id = testenv::Unique("status-pub-");
    auto c = service::mq::mqtt::MqttClient::Connect(o, nullptr);
    ASSERT_TRUE(c) << "cannot connect the publisher";
    pub_ = *c;
    dir_ = TempDir();
  }
  void TearDown() override {
    if (HasFailure() && service_) std::cerr << "service output:\n" << service_->Log() << "\n";
  }
  void Publish(const std::string& uid, const std::string& payload) {
    pub_->Publish("data/" + uid, payload);
  }

  testenv::Mqtt broker_;
  std::shared_ptr<service::mq::mqtt::MqttClient> pub_;
  std::string dir_;
  std::unique_ptr<Service> service_;
};

void SetReply(Endpoint& ep, const std::string& reply) {
  ASSERT_EQ(Http("PUT", "http://127.0.0.1:" + std::to_string(ep.port()) + "/_standin/reply", reply).status,
            200);
}

TEST_F(StatusFigures, MetricsStatusJsonAndThePageShowTheRealCounts) {
  Endpoint healthy(dir_, "healthy"), failing(dir_, "failing"), slow(dir_, "slow");
  SetReply(failing, R"({"status":503,"body":"busy"})");
  SetReply(slow, R"({"status":200,"body":"ok","delay":2})");
  const int closed = FreePort();  // nothing listens there

  const std::vector<Gw> gws = {
      {"healthy", testenv::Unique("u-ok"), 5},
      {"failing", testenv::Unique("u-503"), 4},
      {"unreachable", testenv::Unique("u-refused"), 3},
      {"unrenderable", testenv::Unique("u-tmpl"), 2},
      {"dropping", testenv::Unique("u-slow"), 40},
      {"constructor", testenv::Unique("u-ctor"), 1},
      {"__proto__", testenv::Unique("u-proto"), 1},
      {"toString", testenv::Unique("u-tostr"), 1},
  };
  const std::string unreachableUrl = "http://127.0.0.1:" + std::to_string(closed) + "/data?site=" + kSite;
  std::string unreachable = GatewayRecord("unreachable", unreachableUrl, {gws[2].uid}, "realData");
  unreachable.replace(unreachable.find(R"("method")"), 0,
                      std::string(R"("params":[{"name":"apikey","value":")") + kApiKey + R"("}],)");
  std::string healthyUrl = healthy.url();
  healthyUrl.replace(healthyUrl.find("://") + 3, 0, std::string("op:") + kSecret + "@");
  const std::string records =
      "[" + GatewayRecord("healthy", healthyUrl, {gws[0].uid}, "realData") + "," +
      GatewayRecord("failing", failing.url(), {gws[1].uid}, "realData") + "," +
      unreachable + "," +
      GatewayRecord("unrenderable", healthy.url(), {gws[3].uid}, "realData", 1, "{{.Foo}}") + "," +
      GatewayRecord("dropping", slow.url(), {gws[4].uid}, "realData") + "," +
      GatewayRecord("constructor", healthy.url(), {gws[5].uid}, "realData") + "," +
      GatewayRecord("__proto__", healthy.url(), {gws[6].uid}, "realData") + "," +
      GatewayRecord("toString", healthy.url(), {gws[7].uid}, "realData") + "]";
  Platform platform(dir_, records);
  service_ = std::make_unique<Service>(
      dir_, platform.port(),
      std::map<std::string, std::map<std::string, std::string>>{
          {"log", {{"level", "debug"}}},  // the gateway records are logged too
          {"data", {{"action", "mqtt"}}},
          {"mqtt", {{"enable", "true"}, {"host", broker_.host}, {"port", std::to_string(broker_.port)}}}});
  const int port = service_->management_port();

  // Warm-up: every gateway has handled one message, so all are subscribed.
  const std::string probe = R"({"nodeId":"probe","fields":{"t1":1}})";
  auto handled = [](const service::Value* g) {
    return g && Num(*g, "accepted") >= 1 &&
           (Num(*g, "sent") + Num(*g, "failed") + Num(*g, "renderErrors") >= 1 ||
            g->find("name")->as_string() == "dropping");
  };
  ASSERT_TRUE(Eventually([&] {
    if (!service_->process().running()) return true;
    const auto status = StatusOf(port);
    bool all = true;
    for (const auto& gw : gws) {
      if (!handled(GatewayIn(status, gw.name))) {
        all = false;
        Publish(gw.uid, probe);
      }
    }
    return all;
  }, std::chrono::seconds(60)));
  ASSERT_TRUE(service_->process().running());
  // Every warm-up message is through before the counting starts: each
  // accepted one handled, and nothing more arriving for a second.
  ASSERT_TRUE(Eventually([&] {
    const auto first = StatusOf(port);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto second = StatusOf(port);
    if (Num(*first.find("process"), "busReceived") != Num(*second.find("process"), "busReceived")) {
      return false;
    }
    for (const auto& gw : gws) {
      const auto* g = GatewayIn(second, gw.name);
      if (Num(*g, "accepted") != Num(*g, "sent") + Num(*g, "failed") + Num(*g, "renderErrors")) {
        return false;
      }
    }
    return true;
  }, std::chrono::seconds(60)));

  const service::Value before = StatusOf(port);
  const auto processBefore = *before.find("process");
  for (const auto& gw : gws) {
    for (int i = 0; i < gw.messages; ++i) Publish(gw.uid, R"({"nodeId":"n","fields":{"t1":)" + std::to_string(i) + "}}");
  }
  Publish(gws[0].uid, "not json");
  Publish(gws[0].uid, R"({"fields":)");

  auto delta = [&](const service::Value& now, const std::string& name, const char* key) {
    return Num(*GatewayIn(now, name), key) - Num(*GatewayIn(before, name), key);
  };
  service::Value after;
  ASSERT_TRUE(Eventually([&] {
    after = StatusOf(port);
    return GatewayIn(after, "healthy") && delta(after, "healthy", "sent") >= 5 &&
           delta(after, "failing", "failed") >= 4 && delta(after, "unreachable", "failed") >= 3 &&
           delta(after, "unrenderable", "renderErrors") >= 2 &&
           delta(after, "dropping", "accepted") + delta(after, "dropping", "dropped") >= 40 &&
           delta(after, "constructor", "sent") >= 1 && delta(after, "__proto__", "sent") >= 1 &&
           delta(after, "toString", "sent") >= 1 &&
           Num(*after.find("process"), "busReceived") - Num(processBefore, "busReceived") >= 59;
  }, std::chrono::seconds(60))) << service::json::Encode(after);

  // Each counter, per gateway.
  struct Want {
    const char* gateway;
    const char* key;
    double delta;
  };
  for (const auto& w : std::vector<Want>{
           {"healthy", "accepted", 5}, {"healthy", "sent", 5}, {"healthy", "failed", 0},
           {"healthy", "dropped", 0}, {"healthy", "renderErrors", 0},
           {"failing", "accepted", 4}, {"failing", "sent", 0}, {"failing", "failed", 4},
           {"unreachable", "accepted", 3}, {"unreachable", "failed", 3},
           {"unrenderable", "accepted", 2}, {"unrenderable", "renderErrors", 2},
           {"unrenderable", "sent", 0}, {"unrenderable", "failed", 0},
           {"dropping", "failed", 0}, {"dropping", "renderErrors", 0},
           {"constructor", "sent", 1}, {"__proto__", "sent", 1}, {"toString", "sent", 1}}) {
    EXPECT_EQ(delta(after, w.gateway, w.key), w.delta) << w.gateway << " " << w.key;
  }
  const auto* dropping = GatewayIn(after, "dropping");
  EXPECT_GT(delta(after, "dropping", "dropped"), 0);
  EXPECT_EQ(delta(after, "dropping", "accepted") + delta(after, "dropping", "dropped"), 40);
  const auto* h = GatewayIn(after, "healthy");
  const auto* f = GatewayIn(after, "failing");
  const auto* u = GatewayIn(after, "unreachable");
  EXPECT_EQ(Num(*f->find("failures"), "5xx"), Num(*f, "failed"));
  EXPECT_EQ(Num(*f->find("failures"), "transport"), 0);
  EXPECT_EQ(Num(*u->find("failures"), "transport"), Num(*u, "failed"));
  EXPECT_EQ(Num(*h, "lastStatus"), 200);
  EXPECT_EQ(Num(*f, "lastStatus"), 503);
  EXPECT_EQ(f->find("lastError")->as_string(), "HTTP status 503");
  EXPECT_THAT(u->find("lastError")->as_string(), HasSubstr("127.0.0.1:" + std::to_string(closed)));
  // Query values, from the URL and from the params, are masked; the request
  // itself carried them (the names are there, in the order sent).
  EXPECT_THAT(u->find("lastError")->as_string(), HasSubstr("/data?site=xxxxx&apikey=xxxxx"));
  EXPECT_EQ(u->find("url")->as_string(), "http://127.0.0.1:" + std::to_string(closed) + "/data?site=xxxxx");
  const std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr("/data?site=xxxxx&apikey=xxxxx"));
  EXPECT_THAT(log, HasSubstr("Params:[{Name:apikey Value:xxxxx}]"));  // the records in the debug line
  for (const char* secret : {kApiKey, kSite}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(service::json::Encode(after), Not(HasSubstr(secret)));
  }
  EXPECT_GT(Num(*h, "lastSuccess"), 1.7e9);
  EXPECT_EQ(Num(*f, "lastSuccess"), 0);
  EXPECT_EQ(Num(*h, "nodes"), 1);
  EXPECT_EQ(h->find("mode")->as_string(), "realData");
  EXPECT_EQ(h->find("url")->as_string(), "http://op:xxxxx@127.0.0.1:" + std::to_string(healthy.port()) + "/data");
  double sparkSends = 0;
  for (const auto& v : h->find("spark")->find("sends")->as_list()) sparkSends += v.as_number();
  EXPECT_EQ(sparkSends, Num(*h, "sent"));
  const auto& process = *after.find("process");
  EXPECT_EQ(Num(process, "busReceived") - Num(processBefore, "busReceived"), 59);
  EXPECT_EQ(Num(process, "busUndecodable") - Num(processBefore, "busUndecodable"), 2);
  EXPECT_EQ(Num(process, "subscribedNodes"), 8);
  EXPECT_EQ(Num(process, "builds"), 1);
  EXPECT_EQ(Num(process, "failedBuilds"), 0);

  // The same figures in the Prometheus exposition.
  const auto metrics = Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/gatewayHttpclient/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const char* secret : {kSecret, kApiKey, kSite}) EXPECT_THAT(metrics.body, Not(HasSubstr(secret)));
  auto s = Samples(metrics.body);
  auto labels = [](const std::string& name) {
    return "id=\"" + name + "\",mode=\"realData\",name=\"" + name + "\"";
  };
  const auto now = StatusOf(port);  // the slow gateway is still sending
  for (const char* name : {"healthy", "failing", "unreachable", "unrenderable", "constructor", "__proto__", "toString"}) {
    const auto* g = GatewayIn(now, name);
    EXPECT_EQ(s["gateway_messages_accepted_total{" + labels(name) + "}"], Num(*g, "accepted")) << name;
    EXPECT_EQ(s["gateway_payloads_sent_total{" + labels(name) + "}"], Num(*g, "sent")) << name;
    EXPECT_EQ(s["gateway_render_errors_total{" + labels(name) + "}"], Num(*g, "renderErrors")) << name;
    EXPECT_EQ(s["gateway_send_duration_seconds_count{" + labels(name) + "}"],
              Num(*g, "sent") + Num(*g, "failed")) << name;
  }
  EXPECT_EQ(s["gateway_send_failures_total{cause=\"5xx\"," + labels("failing") + "}"], Num(*f, "failed"));
  EXPECT_EQ(s["gateway_send_failures_total{cause=\"transport\"," + labels("unreachable") + "}"],
            Num(*u, "failed"));
  EXPECT_EQ(s["gateway_messages_dropped_total{" + labels("dropping") + "}"], Num(*dropping, "dropped"));
  EXPECT_EQ(s["gateway_last_success_timestamp_seconds{" + labels("failing") + "}"], 0);
  EXPECT_GT(s["gateway_last_success_timestamp_seconds{" + labels("healthy") + "}"], 1.7e9);
  EXPECT_EQ(s["bus_messages_undecodable_total"], Num(process, "busUndecodable"));
  EXPECT_EQ(s["gateway_subscribed_nodes"], 8);
  EXPECT_EQ(s["gateway_builds_total"], 1);

  // A reload counts, and the next build with it.
  EXPECT_EQ(service_->Reload().status, 200);
  ASSERT_TRUE(Eventually([&] { return Num(*StatusOf(port).find("process"), "builds") == 2; }));
  const auto reloaded = StatusOf(port);
  EXPECT_EQ(Num(*reloaded.find("process"), "reloads"), 1);
  EXPECT_EQ(Num(*GatewayIn(reloaded, "healthy"), "sent"), Num(*h, "sent"));  // kept over the rebuild

  // The page, in a real browser.
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (scripts/install.sh)";
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/gatewayHttpclient/status";
  const auto dom = Chromium(page, {"--dump-dom"}, dir_);
  ASSERT_TRUE(dom) << ReadFile(dir_ + "/service.log");
  const auto shown = StatusOf(port);
  for (const char* secret : {kSecret, kApiKey, kSite}) EXPECT_THAT(*dom, Not(HasSubstr(secret)));
  auto rows = RowsOf(*dom);
  ASSERT_EQ(rows.size(), gws.size()) << *dom;
  for (const char* name : {"healthy", "failing", "unreachable", "unrenderable", "constructor", "__proto__", "toString"}) {
    const auto* g = GatewayIn(shown, name);
    ASSERT_TRUE(rows.count(name)) << name << "\n" << *dom;
    auto& cells = rows[name].second;
    for (const char* key : {"accepted", "sent", "failed", "dropped", "renderErrors", "nodes"}) {
      EXPECT_EQ(cells[key], std::to_string(static_cast<long long>(Num(*g, key)))) << name << " " << key;
    }
    EXPECT_EQ(cells["mode"], "realData");
  }
  EXPECT_EQ(rows["healthy"].second["url"], h->find("url")->as_string());
  EXPECT_EQ(rows["failing"].second["lastStatus"], "503");
  EXPECT_EQ(rows["dropping"].second["dropped"],
            std::to_string(static_cast<long long>(Num(*GatewayIn(shown, "dropping"), "dropped"))));
  // Failing and dropping gateways stand out; the healthy one does not.
  EXPECT_EQ(rows["healthy"].first, "");
  EXPECT_EQ(rows["unreachable"].second["url"], u->find("url")->as_string());
  for (const char* name : {"constructor", "__proto__", "toString"}) EXPECT_EQ(rows[name].first, "") << name;
  EXPECT_THAT(rows["failing"].first, HasSubstr("failing"));
  EXPECT_THAT(rows["unreachable"].first, HasSubstr("failing"));
  EXPECT_THAT(rows["unrenderable"].first, HasSubstr("failing"));
  EXPECT_THAT(rows["dropping"].first, HasSubstr("dropping"));

  // The screenshot, kept with the build for a look.
  const std::string shot = std::filesystem::absolute("status_page.png").string();
  std::filesystem::remove(shot);
  ASSERT_TRUE(Chromium(page, {"--screenshot=" + shot, "--window-size=1700,520", "--hide-scrollbars"}, dir_));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u) << shot;
  std::cout << "screenshot: " << shot << "\n";
}

// Spooled delivery as the figures show it: a gateway whose endpoint is busy
// keeps every payload in its spool and retries, one refused by its endpoint
// keeps dead letters, a healthy one's spool stays empty; status.json, the
// metrics and the page agree.
TEST_F(StatusFigures, SpooledGatewaysShowTheirSpool) {
  Endpoint healthy(dir_, "healthy"), busy(dir_, "busy"), refusing(dir_, "refusing");
  SetReply(busy, R"({"status":503,"body":"busy"})");
  SetReply(refusing, R"({"status":400,"body":"no"})");
  const std::vector<Gw> gws = {{"healthy", testenv::Unique("u-ok"), 3},
                               {"busy", testenv::Unique("u-busy"), 4},
                               {"refusing", testenv::Unique("u-400"), 2}};
  const std::string records = "[" + GatewayRecord("healthy", healthy.url(), {gws[0].uid}, "realData") +
                              "," + GatewayRecord("busy", busy.url(), {gws[1].uid}, "realData") + "," +
                              GatewayRecord("refusing", refusing.url(), {gws[2].uid}, "realData") + "]";
  Platform platform(dir_, records);
  service_ = std::make_unique<Service>(
      dir_, platform.port(),
      std::map<std::string, std::map<std::string, std::string>>{
          {"data", {{"action", "mqtt"}}},
          {"mqtt", {{"enable", "true"}, {"host", broker_.host}, {"port", std::to_string(broker_.port)},
                    {"clientId", testenv::Unique("status-spool-")}}},
          {"delivery", {{"mode", "spool"}, {"dir", dir_ + "/spool"}}}});
  const int port = service_->management_port();

  ASSERT_TRUE(Eventually([&] {
    if (!service_->process().running()) return true;
    const auto status = StatusOf(port);
    bool all = true;
    for (const auto& gw : gws) {
      const auto* g = GatewayIn(status, gw.name);
      if (!g || Num(*g, "accepted") < 1) {
        all = false;
        Publish(gw.uid, R"({"nodeId":"probe","fields":{"t1":1}})");
      }
    }
    return all;
  }, std::chrono::seconds(60)));
  ASSERT_TRUE(service_->process().running());
  for (const auto& gw : gws) {
    for (int i = 0; i < gw.messages; ++i) Publish(gw.uid, R"({"nodeId":"n","fields":{"t1":)" + std::to_string(i) + "}}");
  }

  auto spool = [](const service::Value& status, const std::string& name, const char* key) {
    const auto* g = GatewayIn(status, name);
    const auto* sp = g ? g->find("spool") : nullptr;
    return sp ? Num(*sp, key) : -1;
  };
  auto figure = [](const service::Value& status, const std::string& name, const char* key) {
    const auto* g = GatewayIn(status, name);
    return g ? Num(*g, key) : -1;
  };
  service::Value status;
  ASSERT_TRUE(Eventually([&] {
    status = StatusOf(port);
    auto accepted = [&](const char* name) { return figure(status, name, "accepted"); };
    return accepted("healthy") >= 4 && figure(status, "healthy", "sent") == accepted("healthy") &&
           spool(status, "healthy", "payloads") == 0 &&
           accepted("busy") >= 5 && spool(status, "busy", "payloads") == accepted("busy") &&
           spool(status, "busy", "retries") >= 2 && accepted("refusing") >= 3 &&
           spool(status, "refusing", "deadLetters") == accepted("refusing") &&
           spool(status, "refusing", "payloads") == 0;
  }, std::chrono::seconds(60))) << service::json::Encode(status);
  EXPECT_EQ(spool(status, "healthy", "payloads"), 0);
  EXPECT_EQ(spool(status, "healthy", "bytes"), 0);
  EXPECT_EQ(spool(status, "healthy", "deadLetters"), 0);
  EXPECT_GT(spool(status, "busy", "bytes"), 0);
  // Two failed sends a backoff apart: the first retry waits at least 0.8 s.
  EXPECT_GE(spool(status, "busy", "oldestAgeSeconds"), 0.8);
  EXPECT_EQ(spool(status, "busy", "deadLetters"), 0);
  for (const auto& gw : gws) {
    EXPECT_EQ(spool(status, gw.name, "drops"), 0) << gw.name;
    EXPECT_EQ(spool(status, gw.name, "unspooled"), 0) << gw.name;
  }

  const auto metrics = Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/gatewayHttpclient/metrics");
  ASSERT_EQ(metrics.status, 200);
  auto s = Samples(metrics.body);
  auto labels = [](const std::string& name) {
    return "{id=\"" + name + "\",mode=\"realData\",name=\"" + name + "\"}";
  };
  EXPECT_EQ(s["gateway_spool_payloads" + labels("busy")], spool(status, "busy", "payloads"));
  EXPECT_EQ(s["gateway_spool_payloads" + labels("healthy")], 0);
  EXPECT_EQ(s["gateway_spool_bytes" + labels("busy")], spool(status, "busy", "bytes"));
  EXPECT_GE(s["gateway_spool_oldest_age_seconds" + labels("busy")], 0.8);
  EXPECT_GE(s["gateway_send_retries_total" + labels("busy")], spool(status, "busy", "retries"));
  EXPECT_EQ(s["gateway_dead_letters" + labels("refusing")], spool(status, "refusing", "deadLetters"));
  EXPECT_EQ(s.count("gateway_spool_drops_total" + labels("healthy")), 1u);
  EXPECT_EQ(s.count("gateway_unspooled_total" + labels("healthy")), 1u);

  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (scripts/install.sh)";
  const auto dom = Chromium("http://127.0.0.1:" + std::to_string(port) + "/gatewayHttpclient/status",
                            {"--dump-dom"}, dir_);
  ASSERT_TRUE(dom);
  EXPECT_THAT(*dom, HasSubstr(R"(<table id="gateways" class="spooled">)"));
  auto rows = RowsOf(*dom);
  ASSERT_EQ(rows.size(), gws.size()) << *dom;
  const auto shown = StatusOf(port);
  EXPECT_EQ(rows["healthy"].second["spoolDepth"], "0 (0 B)");
  const auto busyPayloads = static_cast<long long>(spool(shown, "busy", "payloads"));
  EXPECT_THAT(rows["busy"].second["spoolDepth"], ::testing::StartsWith(std::to_string(busyPayloads) + " ("));
  EXPECT_NE(rows["busy"].second["spoolAge"], "");
  EXPECT_EQ(rows["refusing"].second["deadLetters"],
            std::to_string(static_cast<long long>(spool(shown, "refusing", "deadLetters"))));
  EXPECT_EQ(rows["refusing"].second["spoolDrops"], "0 / 0");
}

// The page's spool columns, fed by a static file server with the status JSON
// of spooled and unspooled gateways (no running program needed): they show
// only when some gateway spools, sizes and ages readable, empty for a gateway
// without a spool, each under its heading.
TEST(StatusPageSpool, ColumnsOnlyWhenSomeGatewaySpools) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (scripts/install.sh)";
  using service::metrics::GatewaySnapshot;
  const std::string dir = TempDir();
  WriteFile(dir + "/status.html", std::string(service::metrics::StatusPage()));
  const int port = FreePort();
  Process server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                  "--directory", dir},
                 dir + "/server.log");
  ASSERT_TRUE(Eventually([&] { return PortOpen(port); }));
  const auto now = std::chrono::system_clock::now();
  auto gateway = [&](const std::string& name, GatewaySnapshot::Spool spool) {
    service::metrics::GatewayFigures f;
    f.Describe(name, "realData", "http://h/p", 1);
    auto g = f.Snapshot(now);
    g.name = name;
    g.spool = spool;
    return g;
  };
  auto show = [&](const std::vector<GatewaySnapshot>& gateways) {
    WriteFile(dir + "/status.json", service::metrics::StatusJson(gateways, {}, now));
    return Chromium("http://127.0.0.1:" + std::to_string(port) + "/status.html", {"--dump-dom"}, dir);
  };
  const std::string headings = "<th>", spoolHeadings = "<th class=\"spool\">";

  const auto dom = show({gateway("backlog", {.on = true, .payloads = 12, .bytes = 3'500'000,
                                             .oldestAgeSeconds = 3725.5, .retries = 7,
                                             .deadLetters = 2, .drops = 4, .unspooled = 1}),
                         gateway("__proto__", {.on = true}), gateway("plain", {})});
  ASSERT_TRUE(dom) << ReadFile(dir + "/server.log");
  EXPECT_THAT(*dom, HasSubstr(R"(<table id="gateways" class="spooled">)"));
  auto rows = RowsOf(*dom);
  ASSERT_EQ(rows.size(), 3u) << *dom;
  struct Want {
    const char* gateway;
    const char* cell;
    const char* text;
  };
  for (const auto& w : std::vector<Want>{
           {"backlog", "spoolDepth", "12 (3.3 MiB)"}, {"backlog", "spoolAge", "1 h 2 min"},
           {"backlog", "retries", "7"}, {"backlog", "deadLetters", "2"},
           {"backlog", "spoolDrops", "4 / 1"},
           {"__proto__", "spoolDepth", "0 (0 B)"}, {"__proto__", "spoolAge", ""},
           {"__proto__", "retries", "0"}, {"__proto__", "deadLetters", "0"},
           {"__proto__", "spoolDrops", "0 / 0"},
           {"plain", "spoolDepth", ""}, {"plain", "spoolAge", ""}, {"plain", "retries", ""},
           {"plain", "deadLetters", ""}, {"plain", "spoolDrops", ""}}) {
    ASSERT_TRUE(rows.count(w.gateway)) << w.gateway;
    auto& cells = rows[w.gateway].second;
    ASSERT_TRUE(cells.count(w.cell)) << w.gateway << " " << w.cell << "\n" << *dom;
    EXPECT_EQ(cells[w.cell], w.text) << w.gateway << " " << w.cell;
  }
  // A spool dropping its oldest payloads marks its gateway as dropping.
  EXPECT_THAT(rows["backlog"].first, HasSubstr("dropping"));
  EXPECT_EQ(rows["__proto__"].first, "");
  const std::regex rowRe(R"re(<tr data-name="[^"]*"[^>]*>.*?</tr>)re");
  for (auto it = std::sregex_iterator(dom->begin(), dom->end(), rowRe); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(Count(it->str(), "<td"), Count(*dom, headings) + Count(*dom, spoolHeadings)) << it->str();
  }

  // No gateway spools: no spool cells, and their headings stay hidden.
  const auto plain = show({gateway("plain", {}), gateway("other", {})});
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, Not(HasSubstr(R"(class="spooled")")));
  rows = RowsOf(*plain);
  ASSERT_EQ(rows.size(), 2u) << *plain;
  for (auto& [name, row] : rows) EXPECT_EQ(row.second.count("spoolDepth"), 0u) << name;
  for (auto it = std::sregex_iterator(plain->begin(), plain->end(), rowRe); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ(Count(it->str(), "<td"), Count(*plain, headings)) << it->str();
  }
}

}  // namespace
}  // namespace e2e
