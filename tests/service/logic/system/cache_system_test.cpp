// The entity caches in the real start-up, against Redis and mosquitto of
// scripts/servers.sh: the service application loads every kind present, and
// the built program reloads a kind when its key name is published.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "service/app/app.h"
#include "service/config/config.h"
#include "service/db/redis/redis.h"
#include "service/db/testenv.h"
#include "service/logic/logic.h"
#include "service/mq/mqtt/client.h"
#include "service/mq/mqtt/mqtt.h"
#include "system/program.h"

namespace service::logic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace redis = db::redis;

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The steady clock keeps the limit unaffected by changes to the
// system time.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

struct Servers {
  dbenv::Server redis;
  std::string mqtt_host;
  int mqtt_port = 0;
};
// Gives nothing unless the Redis server and both MQTT settings are present; the tests then skip
// and do not fail.
std::optional<Servers> Find() {
  auto redis = dbenv::RedisServer();
  auto host = dbenv::Env("TEST_MQTT_HOST"), port = dbenv::Env("TEST_MQTT_PORT");
  if (!redis || !host || !port) return std::nullopt;
  return Servers{*redis, *host, std::atoi(port->c_str())};
}

// A Redis client and an MQTT client of the test's own.
struct Platform {
  explicit Platform(const Servers& s) {
    redis::PoolClient::Options o;
    o.host = s.redis.host;
    o.port = s.redis.port;
    o.username = s.redis.user;
    o.password = s.redis.pass;
    // The tests give the application this same database number, so it reads the keys written here.
    o.db = kDb;
    db = std::make_shared<redis::PoolClient>(o);
    mq::mqtt::ClientOptions m;
    m.host = s.mqtt_host;
    m.port = s.mqtt_port;
    // An MQTT broker drops an existing client when another connects with the same id, so each
    // connection needs its own.
    m.client_id = dbenv::Unique("cache-system-");
    auto c = mq::mqtt::MqttClient::Connect(m, [](const std::string&) {});
    // A failed connection leaves mqtt null. Publish uses the pointer unchecked, so each test
    // asserts it right after building the Platform.
    if (c) mqtt = *c;
  }
  // Set returns an error, so false means that the write succeeded; Publish below is checked the
  // same way.
  void Write(const std::string& key, const std::string& json) { EXPECT_FALSE(db->Set(key, json)); }
  // The message carries only the name of the key. The new snapshot therefore has to be in Redis
  // before its key is published.
  void Publish(const std::string& key) { EXPECT_FALSE(mqtt->Publish("config_cache_channel", key)); }
  // Every kind, the roles as given.
  void WriteAll(const std::string& roles) {
    // The ids link the snapshots, and the lookups in the test depend on it: node n1 names model
    // m1, handler h1 names event e1, and user us1 belongs to department d1.
    Write("config_cache", R"({"model":[{"id":"m1","name":"pump"}],"node":[{"id":"n1","uid":"u1","model":"m1"}]})");
    Write("config_event_cache", R"({"event":[{"id":"e1","type":"alarm"}]})");
    Write("config_event_handler_cache", R"({"eventHandler":[{"id":"h1","event":"e1"}]})");
    Write("config_dept_cache", R"({"dept":[{"id":"d1"}]})");
    Write("config_user_cache", R"({"user":[{"id":"us1"}],"userStruct":[{"id":"us1","department":["d1"]}]})");
    Write("config_setting_cache", R"({"setting":{"id":"s1"}})");
    Write("config_role_cache", roles);
    Write("config_system_variable_cache", R"({"systemVariableMap":[],"systemVariable":[{"id":"v1","uid":"vu1","value":3}]})");
    Write("config_offline_cache", R"({"offlineStatus":{"n1":false}})");
  }
  static constexpr int kDb = 6;
  std::shared_ptr<redis::PoolClient> db;
  std::shared_ptr<mq::mqtt::MqttClient> mqtt;
};

TEST(CacheSystem, StartUpLoadsEveryKindPresentAndAPublishedKeyReloadsIt) {
  auto servers = Find();
  if (!servers) GTEST_SKIP() << "no Redis or MQTT server (run through scripts/servers.sh)";
  Platform platform(*servers);
  ASSERT_TRUE(platform.mqtt);
  // Written before NewApp, because the lookups below expect the start-up load to have found these
  // snapshots without any message being published.
  platform.WriteAll(R"({"roleMap":[{"id":"r1"}],"role":[{"id":"r1","name":"admin"}]})");

  config::SetFileValue("redis.enable", "true");
  config::SetFileValue("redis.host", servers->redis.host);
  config::SetFileValue("redis.port", std::to_string(servers->redis.port));
  config::SetFileValue("redis.username", servers->redis.user);
  config::SetFileValue("redis.password", servers->redis.pass);
  config::SetFileValue("redis.db", std::to_string(Platform::kDb));
  config::SetFileValue("mqtt.enable", "true");
  config::SetFileValue("mqtt.host", servers->mqtt_host);
  config::SetFileValue("mqtt.port", std::to_string(servers->mqtt_port));
  // Differs from the id of the Platform client, as both stay connected to the same broker during
  // the test.
  config::SetFileValue("mqtt.clientId", dbenv::Unique("cache-app-"));
  config::SetFileValue("cache.enable", "true");
  auto app = app::NewApp();
  ASSERT_TRUE(Enabled());

  EXPECT_EQ(Models.FindLocalCache("m1")->Name, "pump");
  EXPECT_EQ(Nodes.FindLocalCacheUid("u1")->ID, "n1");
  EXPECT_TRUE(Events.FindLocalCacheByType("alarm").ok());
  // Handlers are looked up by the event they belong to, hence e1 and not the handler's own id h1.
  EXPECT_TRUE(EventHandlers.FindLocalCache("e1").ok());
  EXPECT_TRUE(Depts.FindLocalCacheList({"d1"}).ok());
  // Goes from the department to its users through the userStruct entry, which is where us1 is tied
  // to d1.
  EXPECT_EQ(Users.FindLocalDeptUserCacheList({"d1"})->size(), 1u);
  EXPECT_EQ(Settings.FindLocalCache()->ID, "s1");
  EXPECT_EQ(Roles.FindLocalCache("r1")->Name, "admin");
  EXPECT_EQ(SystemVariables.FindLocalNameValueMapCache("vu1").value(), Value(3));
  EXPECT_EQ(OfflineStatuses.FindLocalCache("n1").value(), Value(false));

  // Write first, then publish. In the other order the reload could read the old snapshot, and with
  // no further message the wait below would run out.
  platform.Write("config_role_cache", R"({"roleMap":[],"role":[{"id":"r1","name":"operator"}]})");
  platform.Publish("config_role_cache");
  // Polled because the message arrives and is handled independently of this thread; until then the
  // lookup still gives "admin".
  EXPECT_TRUE(Eventually([] { return Roles.FindLocalCache("r1")->Name == "operator"; }));
  platform.Write("config_cache", R"({"model":[],"node":[{"id":"n1","uid":"u1-new"}]})");
  platform.Publish("config_cache");
  // Finding the node by its new uid shows that the lookup by uid was rebuilt too, since the id n1
  // did not change.
  EXPECT_TRUE(Eventually([] { return Nodes.FindLocalCacheUid("u1-new").ok(); }));
}

// ---- the built program

TEST(CacheSystem, TheProgramReloadsAPublishedKindAndLogsASnapshotThatDoesNotDecode) {
  auto servers = Find();
  if (!servers) GTEST_SKIP() << "no Redis or MQTT server (run through scripts/servers.sh)";
  Platform platform(*servers);
  ASSERT_TRUE(platform.mqtt);
  // A role snapshot that does not decode: silent at start-up.
  platform.WriteAll(R"({"roleMap":{"id":"r1"}})");

  // Chosen here and passed in the environment, so the test knows which port to poll for start-up.
  const int port = systest::FreePort();
  std::vector<std::string> env = {"SERVICE.ENABLE=true", "LOG.LEVEL=debug", "MQTT.ENABLE=true", "REDIS.ENABLE=true",
                                   "TRAEFIK.ENABLE=true", "TRAEFIK.HOST=127.0.0.1", "TRAEFIK.PORT=1"};
  env.push_back("SERVICE.PORT=" + std::to_string(port));
  env.push_back("MQTT.HOST=" + servers->mqtt_host);
  env.push_back("MQTT.PORT=" + std::to_string(servers->mqtt_port));
  env.push_back("MQTT.CLIENTID=" + dbenv::Unique("cache-program-"));
  env.push_back("REDIS.HOST=" + servers->redis.host);
  env.push_back("REDIS.PORT=" + std::to_string(servers->redis.port));
  env.push_back("REDIS.USERNAME=" + servers->redis.user);
  env.push_back("REDIS.PASSWORD=" + servers->redis.pass);
  env.push_back("REDIS.DB=" + std::to_string(Platform::kDb));
  systest::Program program({}, env, "cache_system_");
  // Fetches the output anew on each call, so the polling conditions below see what the program has
  // written since.
  auto out = [&] { return program.Out(); };
  // A zero wait only asks for the state: -1 is taken as still running, any other result as an
  // exit.
  auto exited = [&] { return program.Wait(0s) != -1; };

  // Also ends when the program exits, so a failed start-up is reported at once and not after 60
  // seconds. The assertion that follows tells the two outcomes apart.
  EXPECT_TRUE(Eventually([&] { return systest::Listening(port) || exited(); })) << out();
  ASSERT_TRUE(systest::Listening(port)) << out();
  EXPECT_EQ(out().find("缓存"), std::string::npos) << "start-up says nothing of the caches: " << out();

  // Publishes the key without rewriting it: the stored roleMap is an object where the other test
  // has a list, so this reload has to fail and say so.
  platform.Publish("config_role_cache");
  EXPECT_TRUE(Eventually([&] { return out().find("更新角色缓存错误:解析Map错误:") != std::string::npos; })) << out();
  EXPECT_NE(out().find("更新缓存:config_role_cache"), std::string::npos);

  platform.Write("config_role_cache", R"({"roleMap":[],"role":[]})");
  platform.Publish("config_role_cache");
  // Serves as a marker. MQTT keeps the order of one publisher's messages on a topic, so once the
  // department line is logged, the message for the corrected roles was delivered before it.
  platform.Publish("config_dept_cache");
  EXPECT_TRUE(Eventually([&] { return out().find("更新缓存:config_dept_cache") != std::string::npos; })) << out();

  program.Signal(SIGTERM);
  // Exit code 0 requires the program to handle SIGTERM and end by itself.
  EXPECT_EQ(program.Wait(), 0) << out();
  const std::string log = out();
  // The first and last match being the same means at most one error. The role error awaited above
  // contains this text, so there is exactly one, and the corrected snapshot added none.
  EXPECT_EQ(log.find("缓存错误"), log.rfind("缓存错误")) << "one failed reload: " << log;
  EXPECT_EQ(log.find(servers->redis.pass), std::string::npos) << "a password in the output";
}

}  // namespace
}  // namespace service::logic
