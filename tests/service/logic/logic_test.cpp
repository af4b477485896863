// The entity caches against real Redis and mosquitto (scripts/servers.sh):
// snapshots are written to Redis, loaded by Init or a loader, or announced on
// "config_cache_channel", and the lookups see them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "service/config/config.h"
#include "service/db/redis/redis.h"
#include "service/db/testenv.h"
#include "service/logger/logger.h"
#include "service/logic/logic.h"
#include "service/mq/mqtt/mqtt.h"

namespace service::logic {
namespace {

using namespace std::chrono_literals;
namespace redis = db::redis;

// Polls every 20 ms, for results that arrive on another thread. The condition is tried once more
// after the deadline, so a change during the last sleep still counts.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Linux lists one directory per thread under /proc/self/task; names beginning with a dot are the
// "." and ".." entries and are not counted. Returns 0 when the directory cannot be opened.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// SetUp deletes these nine keys by count, so a key added here needs the 9 there raised too.
const char* const kAllKeys[] = {"config_cache",     "config_event_cache", "config_event_handler_cache",
                                "config_dept_cache", "config_user_cache", "config_setting_cache",
                                "config_role_cache", "config_system_variable_cache", "config_offline_cache"};

// Connects Redis (its own database number, so no other test's keys meet
// these) and MQTT once; every test starts with no snapshot and no stores.
class Caches : public ::testing::Test {
 protected:
  // Leaves ready_ false when a server is not configured, and then each test is skipped instead of
  // failing. Config comes before both Init calls, which read it.
  static void SetUpTestSuite() {
    auto redis_server = dbenv::RedisServer();
    auto mqtt_host = dbenv::Env("TEST_MQTT_HOST"), mqtt_port = dbenv::Env("TEST_MQTT_PORT");
    if (!redis_server || !mqtt_host || !mqtt_port) return;
    config::SetFileValue("redis.enable", "true");
    config::SetFileValue("redis.host", redis_server->host);
    config::SetFileValue("redis.port", std::to_string(redis_server->port));
    config::SetFileValue("redis.username", redis_server->user);
    config::SetFileValue("redis.password", redis_server->pass);
    config::SetFileValue("redis.db", "5");
    config::SetFileValue("redis.poolSize", "4");
    config::SetFileValue("mqtt.enable", "true");
    config::SetFileValue("mqtt.host", *mqtt_host);
    config::SetFileValue("mqtt.port", *mqtt_port);
    // A broker drops an existing connection when another client arrives with the same id, so the
    // id must differ between runs that share one.
    config::SetFileValue("mqtt.clientId", dbenv::Unique("logic-test-"));
    config::SetFileValue("cache.enable", "true");
    redis::Init();
    mq::mqtt::Init();
    ready_ = true;
  }

  // Clears the in-memory stores and the Redis keys, then captures the log at Debug level so that a
  // test can also assert that nothing was logged.
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no Redis or MQTT server (run through scripts/servers.sh)";
    ResetForTest();
    config::SetFileValue("cache.enable", "true");
    ASSERT_TRUE(redis::Handle()->Del({kAllKeys, kAllKeys + 9}).ok());
    log_ = std::tmpfile();
    logger::SetOutput(log_);
    logger::SetLevel(logger::Level::Debug);
  }
  void TearDown() override {
    // TearDown runs even after a skip, and in that case log_ was never opened.
    if (!ready_) return;
    // A load still running could log, so it has to finish before the output is switched and the
    // file closed.
    WaitRefreshIdle();
    logger::SetOutput(stdout);
    std::fclose(log_);
  }

  // Set and Publish return an Error that is false on success. Writing a key alone changes no
  // store; a load has to follow.
  static void Write(const std::string& key, const std::string& json) { ASSERT_FALSE(redis::Handle()->Set(key, json)); }
  static void Publish(const std::string& key) { ASSERT_FALSE(mq::mqtt::Client->Publish("config_cache_channel", key)); }
  // Returns everything logged since the test began, not since the last call. Reading on to the end
  // of file also leaves the stream ready for the logger to append again.
  std::string Log() {
    logger::Flush();
    std::fflush(log_);
    std::rewind(log_);
    std::stringstream s;
    // An int, so that a 0xFF byte is not taken for the end.
    for (int c; (c = std::fgetc(log_)) != EOF;) s << static_cast<char>(c);
    return s.str();
  }

  static inline bool ready_ = false;
  std::FILE* log_ = nullptr;
};

std::string Text(const Error& e) { return e.text(); }
// Gives "(ok)" on success, so a comparison with an expected error text fails with a readable
// message when the lookup unexpectedly worked.
template <class T>
std::string ErrorOf(const Result<T>& r) { return r.ok() ? "(ok)" : r.error().text(); }

// ---- start-up and refresh through the broker

TEST_F(Caches, InitLoadsEveryKindPresentSilentlyAndAPublishedKeyLoadsItsKindLater) {
  // Snapshots are written before Init because it reads what Redis holds at that moment; the events
  // key is left out on purpose.
  Write("config_cache", R"({"model":[{"id":"m1","name":"pump"}],"node":[{"id":"n1","uid":"u1","model":"m1"}]})");
  Write("config_event_handler_cache", R"({"eventHandler":[{"id":"h1","event":"e1","type":"mail"}]})");
  Write("config_dept_cache", R"({"dept":[{"id":"d1","name":"ops"}]})");
  // Users, roles and variables each carry two lists: one kept as plain maps with every member, one
  // decoded into typed records.
  Write("config_user_cache", R"({"user":[{"id":"us1","extra":1}],"userStruct":[{"id":"us1","department":["d1"],"roles":["r1"]}]})");
  Write("config_setting_cache", R"({"setting":{"id":"s","warning":{"warningkind":[{"id":"w1","name":"high"}]}}})");
  Write("config_role_cache", R"({"roleMap":[{"id":"r1"}],"role":[{"id":"r1","name":"admin"}]})");
  Write("config_system_variable_cache", R"({"systemVariableMap":[{"id":"v1"}],"systemVariable":[{"id":"v1","uid":"vu1","value":[1,"a"]}]})");
  Write("config_offline_cache", R"({"offlineStatus":{"n1":true}})");
  Init();
  ASSERT_TRUE(Enabled());

  EXPECT_EQ(Models.FindLocalCache("m1")->Name, "pump");
  EXPECT_EQ(Nodes.FindLocalCacheUid("u1")->ID, "n1");
  EXPECT_EQ((*EventHandlers.FindLocalCache("e1"))->size(), 1u);
  EXPECT_EQ(Depts.FindLocalCacheList({"d1"})->size(), 1u);
  EXPECT_EQ(Users.FindLocalMapCache("us1").value()->at("extra"), Value(1));
  EXPECT_EQ(Users.FindLocalRoleUserCacheList({"r1"})->size(), 1u);
  // The setting snapshot is a single object, not a list; the name is found by the id of an entry
  // under its warning.warningkind.
  EXPECT_EQ(Settings.FindLocalWarnTypeMapCache("w1").value(), "high");
  EXPECT_EQ(Roles.FindLocalCache("r1")->Name, "admin");
  // Found by the variable's uid, not its id, and the value keeps its mixed list.
  EXPECT_EQ(SystemVariables.FindLocalNameValueMapCache("vu1").value(), Value(ValueList{1, "a"}));
  EXPECT_EQ(OfflineStatuses.FindLocalCache("n1").value(), Value(true));
  // The events key was missing: nothing, and not a word about it.
  EXPECT_EQ(ErrorOf(Events.FindLocalCacheByEventID("e1")), "未查询到相关数据");
  EXPECT_EQ(Log(), "");

  Write("config_event_cache", R"({"event":[{"id":"e1","type":"alarm"}]})");
  Publish("config_event_cache");
  // The message travels through the broker and is handled on another thread, so the result has to
  // be awaited.
  EXPECT_TRUE(Eventually([] { return Events.FindLocalCacheByEventID("e1").ok(); }));
  EXPECT_NE(Log().find("更新缓存:config_event_cache"), std::string::npos);

  Write("config_role_cache", R"({"roleMap":[{"id":"r1"}],"role":[{"id":"r1","name":"operator"}]})");
  Publish("config_role_cache");
  // A reload replaces the record stored under the same id.
  EXPECT_TRUE(Eventually([] { return Roles.FindLocalCache("r1")->Name == "operator"; }));
}

// A role snapshot is present in Redis, so the not-found answers come from the switch and not from
// missing data. Both ways in, Init and a refresh, are tried.
TEST_F(Caches, WhileCachingIsOffNothingExistsAndLookupsReportNotFound) {
  config::SetFileValue("cache.enable", "false");
  Write("config_role_cache", R"({"roleMap":[],"role":[{"id":"r1"}]})");
  Init();
  OnRefresh("config_cache_channel", "config_role_cache");
  WaitRefreshIdle();
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(ErrorOf(Roles.FindLocalCache("r1")), "未查询到相关数据");
  EXPECT_EQ(ErrorOf(Settings.FindLocalCache()), "未查询到相关数据");
  EXPECT_EQ(ErrorOf(Depts.FindLocalCacheList({"d1"})), "未查询到相关数据");
  EXPECT_EQ(ErrorOf(Models.FindCacheTag("m", "t")), "未查询到相关数据");
  // A tag lookup has its own message that repeats all four arguments, and a node list is still ok
  // but empty; the other lookups here share one text.
  EXPECT_EQ(ErrorOf(Tags.FindLocalCache("m", "n", "u", "t")), "模型:m 节点:n uid:u 中未找到tag:t");
  EXPECT_TRUE(Nodes.FindLocalCacheList({"n1"})->empty());
}

// ---- the refresh handler

TEST_F(Caches, ARefreshThatFailsToDecodeKeepsTheKindAndLogsOneLine) {
  Write("config_role_cache", R"({"roleMap":[{"id":"r1","v":1}],"role":[{"id":"r1","name":"admin"}]})");
  Init();
  Write("config_role_cache", R"({"roleMap":[{"id":"r1","v":2}],"role":[{"id":"r1","name":7}]})");
  Publish("config_role_cache");
  EXPECT_TRUE(Eventually([&] { return Log().find("level=error") != std::string::npos; }));
  // Lets the load end, so a second error line would already be in the log when it is counted.
  WaitRefreshIdle();
  const std::string log = Log();
  EXPECT_NE(log.find("更新角色缓存错误:解析Map错误:"), std::string::npos) << log;
  // The first and last occurrence being the same position means there is exactly one.
  EXPECT_EQ(log.find("level=error"), log.rfind("level=error")) << "one error line: " << log;
  EXPECT_EQ(Roles.FindLocalCache("r1")->Name, "admin");
  EXPECT_EQ(Roles.FindLocalMapCache("r1").value()->at("v"), Value(1)) << "the map form decoded, but was not stored";
}

TEST_F(Caches, ASnapshotOverTheSizeLimitIsRefusedLikeOneThatDoesNotDecode) {
  // Restores the setting in its destructor, because a failed ASSERT returns early and the low
  // limit would otherwise reach later tests.
  struct Limit {
    Limit() { config::SetFileValue("cache.maxSnapshotBytes", "80"); }
    ~Limit() { config::SetFileValue("cache.maxSnapshotBytes", "0"); }  // 0: the default
  } limit;
  const std::string small = R"({"roleMap":[{"id":"r1","v":1}],"role":[{"id":"r1","name":"admin"}]})";
  // Valid JSON that would decode; at 84 bytes against 67 for the small one, only its size can have
  // it refused. The two asserts below keep this true if the texts are edited.
  const std::string large = R"({"roleMap":[{"id":"r1","v":2}],"role":[{"id":"r1","name":"operator"}],"pad":"....."})";
  ASSERT_LE(small.size(), 80u);
  ASSERT_GT(large.size(), 80u);
  Write("config_role_cache", small);
  Init();
  ASSERT_EQ(Roles.FindLocalCache("r1")->Name, "admin");

  Write("config_role_cache", large);
  Publish("config_role_cache");
  EXPECT_TRUE(Eventually([&] { return Log().find("level=error") != std::string::npos; }));
  WaitRefreshIdle();
  const std::string log = Log();
  EXPECT_NE(log.find("更新角色缓存错误:解析Map错误:snapshot of " + std::to_string(large.size()) +
                     " bytes is over cache.maxSnapshotBytes (80)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("level=error"), log.rfind("level=error")) << "one error line: " << log;
  EXPECT_EQ(Roles.FindLocalCache("r1")->Name, "admin");
  EXPECT_EQ(Roles.FindLocalMapCache("r1").value()->at("v"), Value(1));

  // The models and nodes use their typed decode's text.
  Write("config_cache", R"({"model":[{"id":"m1","name":"pump"}],"node":[{"id":"n1","uid":"u1","model":"m1","name":"long enough"}]})");
  // cache() loads the models and nodes directly on this thread and returns the error, without the
  // broker.
  EXPECT_EQ(Text(cache()).rfind("解析结构错误:snapshot of ", 0), 0u);
  // No earlier snapshot existed for this kind, so a refused one leaves nothing to find.
  EXPECT_EQ(ErrorOf(Models.FindLocalCache("m1")), "未查询到相关数据");
}

// Near misses in case, white space or length are ignored. The snapshot is written after Init, so a
// department can be found only if some message started a load.
TEST_F(Caches, OnlyAnExactKeyNameStartsALoad) {
  Init();
  Write("config_dept_cache", R"({"dept":[{"id":"d1"}]})");
  for (const char* payload : {"config_dept_cache\n", " config_dept_cache", "CONFIG_DEPT_CACHE", "config_dept", ""}) {
    OnRefresh("config_cache_channel", payload);
  }
  // Without the wait, a load wrongly started could still be running and the check would pass too
  // early.
  WaitRefreshIdle();
  EXPECT_FALSE(Depts.FindLocalCacheList({"d1"}).ok());
  OnRefresh("config_cache_channel", "config_dept_cache");
  WaitRefreshIdle();
  EXPECT_TRUE(Depts.FindLocalCacheList({"d1"}).ok());
}

// Refreshes of one kind must not each get a thread. The thread count is sampled after each of the
// 1000 messages, while the snapshot changes at every hundredth one, ten times in all.
TEST_F(Caches, ABurstOfRefreshesRunsOnAFewThreadsAndEndsWithTheLastSnapshot) {
  Init();
  const int before = Threads();
  int most = before;
  for (int i = 0; i < 1000; ++i) {
    if (i % 100 == 0) Write("config_dept_cache", R"({"dept":[{"id":"d)" + std::to_string(i) + R"("}]})");
    OnRefresh("config_cache_channel", "config_dept_cache");
    most = std::max(most, Threads());
  }
  // Written before its message, so a load that starts after that message has to see it. If the
  // message were dropped because a load was already running, "last" could be missed.
  Write("config_dept_cache", R"({"dept":[{"id":"last"}]})");
  OnRefresh("config_cache_channel", "config_dept_cache");
  WaitRefreshIdle();
  // The allowance is a small constant, unrelated to the number of messages.
  EXPECT_LE(most - before, 4) << "threads grew from " << before << " to " << most;
  EXPECT_TRUE(Depts.FindLocalCacheList({"last"}).ok()) << "a load ran after the last message";
}

// ---- models, nodes and their tags

constexpr const char* kModelsAndNodes = R"({
  "model":[
    {"id":"m1","name":"pump","device":{"tags":[{"id":"t","name":"model-device"}]},
     "computed":{"auto":false,"tags":[{"id":"shared","name":"model-computed"}]},"extra":"kept"},
    {"id":"auto","computed":{"auto":true}},
    {"id":"noauto","computed":{"auto":false}},
    {"id":"cm","device":{"tags":[{"id":"deep","name":"child-model"}]}}
  ],
  "node":[
    {"id":"n1","uid":"u1","model":"m1","device":{"tags":[{"id":"shared","name":"node-device"},{"id":"own","name":"node-own"}]},
     "computed":{"tags":[{"id":"own","name":"node-computed"}]}},
    {"id":"n2","uid":"u2","model":"m1"},
    {"id":"free","uid":"uf","model":""},
    {"id":"dup","uid":"u1"},
    {"id":"p","uid":"up","model":"auto","child":["missing","c1","c2"]},
    {"id":"q","uid":"uq","model":"noauto","child":["c1","c2"]},
    {"id":"c1","uid":"uc1","model":"cm"},
    {"id":"c2","uid":"uc2","model":"cm","device":{"tags":[{"id":"deep","name":"child-node"},{"id":"c2only","name":"c2"}]}}
  ]})";

// One snapshot feeds several indexes: models and nodes by id, nodes by uid, and nodes grouped by
// model.
TEST_F(Caches, TheModelAndNodeSnapshotFillsEveryStoreWithItsRules) {
  Write("config_cache", kModelsAndNodes);
  Init();
  // Lists by model in snapshot order; a node with an empty model is in none.
  auto list = Nodes.FindLocalCacheByModelID("m1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0]->ID, "n1");
  EXPECT_EQ((**list)[1]->ID, "n2");
  EXPECT_EQ(Nodes.FindLocalCache("free")->Uid, "uf");
  // The empty model id is no group of its own, so asking for it is an error and not a list holding
  // "free".
  EXPECT_FALSE(Nodes.FindLocalCacheByModelID("").ok());
  // Of two nodes with one uid the later stays.
  EXPECT_EQ(Nodes.FindLocalCacheUid("u1")->ID, "dup");
  // Map forms keep members the record lacks.
  EXPECT_EQ(Models.FindLocalMapCache("m1").value()->at("extra"), Value("kept"));
  EXPECT_EQ(Nodes.FindLocalMapCache("n2").value()->at("uid"), Value("u2"));
  // A typed result is the caller's own copy.
  auto copy = Nodes.FindLocalCache("n1");
  // Clearing the tags of the copy must not reach the stored node, which still shows its two.
  copy->Device.Tags.clear();
  EXPECT_EQ(Nodes.FindLocalCache("n1")->Device.Tags.size(), 2u);
  // Absent ids are left out of a node list.
  auto some = Nodes.FindLocalCacheList({"n1", "nope", "n2"});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->size(), 2u);
  EXPECT_EQ(some->at("n2").Uid, "u2");
  // One tag: device tags before computed ones, and two not-found words.
  EXPECT_EQ(Nodes.FindCacheTag("n1", "own")->Name, "node-own");
  EXPECT_EQ(Models.FindCacheTag("m1", "shared")->Name, "model-computed");
  // The model exists but lacks the tag, which reads differently from the next case, where the node
  // itself is unknown.
  EXPECT_EQ(ErrorOf(Models.FindCacheTag("m1", "nope")), "未查询到数据点");
  EXPECT_EQ(ErrorOf(Nodes.FindCacheTag("nope", "t")), "未查询到相关数据");
}

// Walks the search order one row at a time: model, node, then the node's children when its model
// is marked auto. Within a model or node, device tags come before computed ones, but the model's
// computed "shared" still beats the node's device "shared".
TEST_F(Caches, TagResolutionPrefersTheModelThenTheNodeThenChildrenOfAnAutoModel) {
  Write("config_cache", kModelsAndNodes);
  Init();
  // A null want marks a lookup that must fail.
  struct Case {
    const char *model, *node, *uid, *tag, *want;
  } cases[] = {
      {"m1", "n1", "u1", "shared", "model-computed"},  // in both: the model's
      {"m1", "n1", "u1", "t", "model-device"},
      {"m1", "n1", "u1", "own", "node-own"},           // node device before node computed
      {"nope", "n1", "u1x", "own", "node-own"},        // no model: the node alone
      {"auto", "p", "up", "deep", "child-model"},      // c1's model, before c2's own tag
      {"auto", "p", "up", "c2only", "c2"},
      {"noauto", "q", "uq", "deep", nullptr},          // "auto" false: no children
      {"m1", "nope", "u9", "own", nullptr},
  };
  // The fourth row uses uid "u1x" because answers are remembered by uid and tag: with "u1" the
  // third row's result would be returned and the node never searched. For p, the id "missing" is
  // passed over, c1 gives "deep" through its model cm, and "c2only" is reached only at c2.
  for (const Case& c : cases) {
    auto tag = Tags.FindLocalCache(c.model, c.node, c.uid, c.tag);
    if (c.want) {
      EXPECT_EQ(ErrorOf(tag), "(ok)") << c.tag;
      if (tag.ok()) {
        EXPECT_EQ(tag->Name, c.want) << c.tag;
      }
    } else {
      EXPECT_EQ(ErrorOf(tag), std::string("模型:") + c.model + " 节点:" + c.node + " uid:" + c.uid + " 中未找到tag:" + c.tag);
    }
  }
}

// Lookups with the ids "nope" act as a probe: they cannot be resolved from the stores, so success
// proves that the answer came from the memo.
TEST_F(Caches, TheTagMemoAnswersByUidAndTagUntilTheModelsAndNodesReload) {
  Write("config_cache", kModelsAndNodes);
  Init();
  auto first = Tags.FindLocalCache("m1", "n1", "u1", "own");
  ASSERT_TRUE(first.ok());
  // The caller has its own copy, so this change must not show in what the memo returns next.
  first->Name = "changed by the caller";
  // Other ids, same uid and tag: the memo's own copy.
  EXPECT_EQ(Tags.FindLocalCache("nope", "nope", "u1", "own")->Name, "node-own");

  // A reload of another kind leaves the memo.
  Write("config_dept_cache", R"({"dept":[]})");
  // Loads the departments directly; a false Error means success.
  ASSERT_FALSE(cacheDept());
  EXPECT_TRUE(Tags.FindLocalCache("nope", "nope", "u1", "own").ok());

  // A reload of models and nodes empties it, and the new definition is found.
  std::string changed = kModelsAndNodes;
  // Both names are 8 characters long. Only the first occurrence is replaced, which is n1's device
  // tag.
  changed.replace(changed.find("node-own"), 8, "node-new");
  Write("config_cache", changed);
  ASSERT_FALSE(cache());
  // Run before the real lookup, which would fill the memo again and make this one succeed.
  EXPECT_FALSE(Tags.FindLocalCache("nope", "nope", "u1", "own").ok());
  EXPECT_EQ(Tags.FindLocalCache("m1", "n1", "u1", "own")->Name, "node-new");

  // A snapshot that fails to decode changes nothing, the memo included.
  Write("config_cache", R"({"model":{"not":"a list"}})");
  // "model" is an object where a list is expected. The memo is emptied only once a decode has
  // succeeded, so it still answers.
  EXPECT_EQ(Text(cache()).rfind("解析结构错误:", 0), 0u);
  EXPECT_EQ(Tags.FindLocalCache("nope", "nope", "u1", "own")->Name, "node-new");
}

// ---- events, handlers, departments, users, roles, settings, variables

TEST_F(Caches, EventsAreListedByModelAndTypeOnlyForATextModel) {
  Write("config_event_cache", R"({"event":[
      {"id":"e1","type":"t","settings":{"model":"m1"}},
      {"id":"e2","type":"t","settings":{"model":5}},
      {"id":"e3","type":"","settings":{"model":"m1"}},
      {"id":"e4","type":"t","settings":{"model":""}}]})");
  Write("config_event_handler_cache", R"({"eventHandler":[
      {"id":"h1","event":"e1","type":"mail"},{"id":"h2","event":"e1","type":""},{"id":"h3","event":"","type":"mail"}]})");
  Init();
  // Joins the ids in stored order, so one comparison checks both members and order; a failed
  // lookup gives an empty text.
  auto ids = [](const Result<ListView<entity::Event>>& r) {
    std::string s;
    if (r.ok())
      for (auto& e : **r) s += e->ID + ",";
    return s;
  };
  EXPECT_EQ(ids(Events.FindLocalCache("m1|t")), "e1,");
  EXPECT_EQ(ids(Events.FindLocalCacheByType("t")), "e1,e2,e4,");
  EXPECT_EQ(Events.FindLocalCacheByEventID("e3")->Type, "");
  EXPECT_FALSE(Events.FindLocalCache("5|t").ok());
  // An empty type does not keep h2 out of the event's list, and an empty event does not keep h3
  // out of the type's: each index looks only at its own member.
  EXPECT_EQ((*EventHandlers.FindLocalCache("e1"))->size(), 2u);
  EXPECT_EQ((*EventHandlers.FindLocalCacheByHandlerType("mail"))->size(), 2u);
}

// Lists differ in how they treat an absent id: departments, map forms and offline states fail the
// whole request, while users by department just add nothing.
TEST_F(Caches, DepartmentUserRoleAndVariableListsFollowTheirAbsenceRules) {
  // Entries with no id or a numeric one do not fail the load, but they cannot be looked up either,
  // not even as "7".
  Write("config_dept_cache", R"({"dept":[{"id":"d1"},{"id":"d2"},{"name":"no id"},{"id":7}]})");
  Write("config_user_cache", R"({"user":[{"id":"a"},{"id":"b"}],
      "userStruct":[{"id":"a","department":["d1","d1",""],"roles":["r1"]},{"id":"b","department":["d1"]}]})");
  Write("config_role_cache", R"({"roleMap":[{"id":"r1"}],"role":[]})");
  Write("config_system_variable_cache", R"({"systemVariableMap":[{"id":"v1"}],"systemVariable":[]})");
  Write("config_offline_cache", R"({"offlineStatus":{"n1":"x","n2":0}})");
  Init();
  // Departments: input order and duplicates kept; one absent id fails it all.
  auto depts = Depts.FindLocalCacheList({"d2", "d1", "d2"});
  ASSERT_TRUE(depts.ok());
  EXPECT_EQ((*depts)[0]->at("id"), Value("d2"));
  EXPECT_EQ(depts->size(), 3u);
  EXPECT_EQ(ErrorOf(Depts.FindLocalCacheList({"d1", "gone", "d2"})), "未查询到相关数据");
  EXPECT_FALSE(Depts.FindLocalCacheList({"7"}).ok()) << "an id that is not a text is never found";
  // A user listed twice under a department appears twice; absent ids add nothing.
  auto users = Users.FindLocalDeptUserCacheList({"d1", "nope"});
  ASSERT_TRUE(users.ok());
  // User a names d1 twice and b once, so d1 lists a, a, b.
  EXPECT_EQ(users->size(), 3u);
  auto none = Users.FindLocalDeptUserCacheList({"x", "y"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Users.FindLocalMapCacheList({"a", "b"})->size(), 2u);
  EXPECT_FALSE(Users.FindLocalMapCacheList({"a", "zz"}).ok());
  // Map forms and typed records come from separate lists.
  EXPECT_TRUE(Roles.FindLocalMapCacheList({"r1"}).ok());
  // r1 is only in roleMap and the typed list is empty, so the typed lookup fails although the map
  // form is found.
  EXPECT_FALSE(Roles.FindLocalCache("r1").ok());
  EXPECT_TRUE(SystemVariables.FindLocalMapCacheList({"v1"}).ok());
  EXPECT_FALSE(SystemVariables.FindLocalCache("v1").ok());
  // Offline states of any kind; one absent id fails the list.
  EXPECT_EQ(OfflineStatuses.FindLocalCacheList({"n1", "n2"})->at("n2"), Value(0));
  EXPECT_FALSE(OfflineStatuses.FindLocalCacheList({"n1", "n3"}).ok());
  // No setting snapshot yet.
  EXPECT_EQ(ErrorOf(Settings.FindLocalCache()), "未查询到相关数据");

  // A department left out of the next snapshot is still found.
  Write("config_dept_cache", R"({"dept":[{"id":"d3"}]})");
  ASSERT_FALSE(cacheDept());
  // Loading departments adds to the store and overwrites by id; it does not clear it first, so d1
  // from the first snapshot and d3 from the second are both there.
  EXPECT_EQ(Depts.FindLocalCacheList({"d1", "d3"})->size(), 2u);
}

}  // namespace
}  // namespace service::logic
