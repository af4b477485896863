// The MongoDB client against the wire-protocol stand-in of tests/tools:
// authentication with a password holding "@:/%", aggregation read one
// document at a time across batches, deadlines, and disconnecting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "service/db/mongo/client.h"
#include "service/db/mongo/codec.h"
#include "service/db/mongo/uri.h"
#include "service/db/testenv.h"
#include "support/standin_process.h"

namespace service::db::mongo {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MongoClient> Connect(const std::string& uri) {
  auto client = MongoClient::New(uri, PoolOptions{});
  EXPECT_TRUE(client.ok()) << client.error().text();
  return client.ok() ? *client : nullptr;
}

std::string Uri(const dbenv::Server& s, const std::string& pass, const std::string& options = "") {
  return ConnectionString(s.user, pass, s.host, s.port, "admin") + options;
}

std::vector<Document> ReadAll(MongoCursor& cursor) {
  std::vector<Document> out;
  while (cursor.Next()) {
    auto doc = cursor.Decode();
    EXPECT_TRUE(doc.ok()) << doc.error().text();
    if (doc.ok()) out.push_back(std::move(*doc));
  }
  return out;
}

TEST(MongoStandIn, AuthenticatesWithAPasswordHoldingUriCharacters) {
  REQUIRE_MONGO(server);
  ASSERT_NE(server.pass.find_first_of("@:/%"), std::string::npos);
  for (const std::string mechanism : {"", "?authMechanism=SCRAM-SHA-1", "?authMechanism=SCRAM-SHA-256"}) {
    auto client = Connect(Uri(server, server.pass, mechanism));
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->Ping()) << mechanism;
    auto db = client->Database(dbenv::Unique("auth"));
    EXPECT_FALSE(db->InsertMany("c", {Document{{"a", 1}}})) << mechanism;
  }
  auto wrong = Connect(Uri(server, server.pass + "x", "?serverSelectionTimeoutMS=2000"));
  auto err = wrong->Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Authentication failed"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(server.pass), std::string::npos);
}

TEST(MongoStandIn, UnreachableServerFailsThePingAndBadStringsTheClient) {
  auto client = Connect("mongodb://u:p%40ss@127.0.0.1:1/admin?serverSelectionTimeoutMS=300");
  auto err = client->Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("127.0.0.1:1"), std::string::npos) << err.text();
  EXPECT_FALSE(MongoClient::New("mongodb://u:secret@/admin", {}).ok());
  auto bad = MongoClient::New("mongodb://u:secret@h:1/admin?foo", {});
  if (!bad.ok()) {
    EXPECT_EQ(bad.error().text().find("secret"), std::string::npos) << bad.error().text();
  }
}

TEST(MongoStandIn, AggregateReadsEveryDocumentAcrossBatches) {
  REQUIRE_MONGO(server);
  auto client = Connect(Uri(server, server.pass));
  auto db = client->Database(dbenv::Unique("agg"));
  const ObjectId model = *ObjectId::FromHex("64b7f0c2e4b0a1a2b3c4d5e6");
  std::vector<Document> nodes;
  for (int i = 0; i < 25; ++i) {
    nodes.push_back(Document{{"uid", "n" + std::to_string(100 + i)},
                             {"model", model},
                             {"seq", int32_t{i}},
                             {"createTime", DateTime{1700000000000 + i}},
                             {"device", Document{{"tags", Array{Document{{"id", "t1"}}}}}}});
  }
  nodes.push_back(Document{{"uid", "other"}, {"model", *ObjectId::FromHex("000000000000000000000001")}});
  ASSERT_FALSE(db->InsertMany("node", nodes));

  AggregateOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + 30s;
  opts.batch_size = 4;  // several getMore round trips
  Array pipeline{Document{{"$match", Document{{"model", model}}}}, Document{{"$sort", Document{{"seq", -1}}}},
                 Document{{"$project", Document{{"uid", 1}, {"seq", 1}, {"createTime", 1}, {"device", 1}}}}};
  auto cursor = db->Aggregate("node", pipeline, opts);
  ASSERT_TRUE(cursor.ok()) << cursor.error().text();
  auto docs = ReadAll(*cursor);
  EXPECT_FALSE(cursor->error()) << cursor->error().text();
  ASSERT_EQ(docs.size(), 25u);
  EXPECT_EQ(docs.front().find("uid")->as_string(), "n124");
  EXPECT_EQ(docs.back().find("seq")->as_int32(), 0);
  EXPECT_TRUE(docs.back().find("_id")->is_object_id());
  EXPECT_EQ(docs.back().find("createTime")->as_date_time().millis, 1700000000000);
  EXPECT_EQ(docs.back().find("device")->as_document().find("tags")->as_array().size(), 1u);

  // Nothing matches: no document, no error.
  auto none = db->Aggregate("node", Array{Document{{"$match", Document{{"uid", "nobody"}}}}}, opts);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Next());
  EXPECT_FALSE(none->error());

  // A grouping, as the caches run them.
  auto grouped = db->Aggregate(
      "node",
      Array{Document{{"$group", Document{{"_id", Document{{"model", "$model"}}}, {"n", Document{{"$sum", 1}}}}}},
            Document{{"$sort", Document{{"n", -1}}}}},
      opts);
  ASSERT_TRUE(grouped.ok()) << grouped.error().text();
  auto groups = ReadAll(*grouped);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].find("_id")->as_document().find("model")->as_object_id(), model);
  EXPECT_EQ(groups[0].find("n")->number(), 25);
}

TEST(MongoStandIn, RefusedPipelinesAndPassedDeadlinesAreErrors) {
  REQUIRE_MONGO(server);
  auto client = Connect(Uri(server, server.pass));
  auto db = client->Database(dbenv::Unique("err"));
  std::vector<Document> many;
  for (int i = 0; i < 10; ++i) many.push_back(Document{{"i", int32_t{i}}});
  ASSERT_FALSE(db->InsertMany("c", many));

  auto refused = db->Aggregate("c", Array{Document{{"$nope", 1}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("Unrecognized pipeline stage name: '$nope'"), std::string::npos)
      << refused.error().text();

  AggregateOptions past;
  past.deadline = std::chrono::steady_clock::now() - 1ms;
  auto late = db->Aggregate("c", {}, past);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "context deadline exceeded");

  // The deadline passes while reading: the documents read so far stay read.
  AggregateOptions soon;
  soon.deadline = std::chrono::steady_clock::now() + 2s;
  soon.batch_size = 2;
  auto cursor = db->Aggregate("c", {}, soon);
  ASSERT_TRUE(cursor.ok()) << cursor.error().text();
  ASSERT_TRUE(cursor->Next());
  std::this_thread::sleep_until(soon.deadline + 50ms);
  EXPECT_FALSE(cursor->Next());
  EXPECT_EQ(cursor->error().text(), "context deadline exceeded");
}

// A stand-in of the test's own, whose event log shows the commands it got.
class OwnStandIn {
 public:
  OwnStandIn() {
    const auto script = dbenv::Env("TEST_MONGO_STANDIN");
    if (!script) return;
    events_ = testsupport::ScratchDir("mongo-standin-");
    process_.emplace(events_, *script, std::vector<std::string>{"--events", (events_ / "events").string()});
  }
  int port() const { return process_ ? process_->port() : 0; }
  std::string Events() const {
    std::ifstream in(events_ / "events");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path events_;
  std::optional<testsupport::StandInProcess> process_;
};

TEST(MongoStandIn, EarlyDroppedCursorsAreKilledAndDisconnectEndsSessions) {
  OwnStandIn standin;
  if (standin.port() == 0) GTEST_SKIP() << "no MongoDB stand-in (run through scripts/servers.sh)";
  auto client = Connect("mongodb://127.0.0.1:" + std::to_string(standin.port()) + "/admin");
  ASSERT_FALSE(client->Ping());
  auto db = client->Database("iot");
  std::vector<Document> many(10, Document{{"k", "v"}});
  ASSERT_FALSE(db->InsertMany("c", many));
  {
    AggregateOptions opts;
    opts.batch_size = 2;
    auto cursor = db->Aggregate("c", {}, opts);
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE(cursor->Next());
  }  // dropped with 8 documents left on the server
  EXPECT_NE(standin.Events().find("killcursors\n"), std::string::npos) << standin.Events();

  EXPECT_FALSE(client->Disconnect());
  EXPECT_NE(standin.Events().find("endsessions\n"), std::string::npos) << standin.Events();
  auto after = db->Aggregate("c", {});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "mongo: client is disconnected");
  EXPECT_EQ(client->Ping().text(), "mongo: client is disconnected");
}

}  // namespace
}  // namespace service::db::mongo
