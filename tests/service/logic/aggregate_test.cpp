// The aggregations against the MongoDB wire-protocol stand-in: typed records,
// documents with converted ids, an empty result, and the errors passed through.
#include <gtest/gtest.h>

#include "service/config/config.h"
#include "service/db/mongo/mongo.h"
#include "service/db/testenv.h"
#include "service/logic/logic.h"

namespace service::logic {
namespace {

using mongo::Array;
using mongo::Document;
using mongo::ObjectId;

// An ObjectId is 12 bytes, written as 24 hex digits; the buffer has one more for the terminator.
// Oid(10) is 23 digits after padding and rounding to width: zeros ending in "0a".
ObjectId Oid(int n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "%024x", n);
  return *ObjectId::FromHex(hex);
}

// One database is filled once for the suite and only read by the tests, so they can run in any
// order.
class Aggregations : public ::testing::Test {
 protected:
  // ready_ is set last: without a server, or when an insert fails, it stays false and SetUp skips.
  // The config values must be in place before mongo::Init reads them.
  static void SetUpTestSuite() {
    auto server = dbenv::MongoServer();
    if (!server) return;
    config::SetFileValue("mongo.enable", "true");
    config::SetFileValue("mongo.host", server->host);
    config::SetFileValue("mongo.port", std::to_string(server->port));
    config::SetFileValue("mongo.username", server->user);
    config::SetFileValue("mongo.password", server->pass);
    config::SetFileValue("mongo.adminDb", "admin");
    config::SetFileValue("mongo.db", dbenv::Unique("logic_"));
    mongo::Init();
    auto& db = *mongo::Database;
    // The third node has a number as its name, which the typed record cannot take. Its type
    // "broken" keeps it out of pipelines that match type "a"; only one without a filter meets it.
    ASSERT_FALSE(db.InsertMany("node", {
        Document{{"_id", Oid(1)}, {"name", "pump 1"}, {"uid", "u1"}, {"model", Oid(10)}, {"type", "a"},
                 {"department", Array{Oid(20), Oid(21)}}, {"custom", Document{{"intervalTime", 5}}},
                 {"device", Document{{"tags", Array{Document{{"_id", Oid(30)}, {"id", "t1"}, {"value", 1.5}}}}}}},
        Document{{"_id", Oid(2)}, {"name", "pump 2"}, {"uid", "u2"}, {"model", Oid(10)}, {"type", "a"}},
        Document{{"_id", Oid(3)}, {"name", 3}, {"uid", "u3"}, {"type", "broken"}},
    }));
    ASSERT_FALSE(db.InsertMany("eventhandler", {Document{{"_id", Oid(4)}, {"event", Oid(5)}, {"type", "mail"}}}));
    ready_ = true;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no MongoDB stand-in (run through scripts/servers.sh)";
  }
  // Builds a pipeline of one stage, `[{"$match": {key: v}}]`.
  static Array Match(const char* key, mongo::BsonValue v) { return Array{Document{{"$match", Document{{key, v}}}}}; }
  static inline bool ready_ = false;
};

TEST_F(Aggregations, TypedRecordsCarryObjectIdsAndTheirMembers) {
  // The sort by uid makes the first result u1; without it the order would be the server's choice.
  auto nodes = Nodes.FindByPipeline(Array{Document{{"$match", Document{{"type", "a"}}}}, Document{{"$sort", Document{{"uid", 1}}}}});
  ASSERT_TRUE(nodes.ok()) << nodes.error().text();
  ASSERT_EQ(nodes->size(), 2u);
  const NodeMongo& n = (*nodes)[0];
  // "_id" in the stored document fills ID, and the ids inside lists become ObjectIds as well.
  EXPECT_EQ(n.ID, Oid(1));
  EXPECT_EQ(n.Model, Oid(10));
  EXPECT_EQ(n.Department, (std::vector<ObjectId>{Oid(20), Oid(21)}));
  EXPECT_EQ(n.Custom.IntervalTime, 5);
  ASSERT_EQ(n.Device.Tags.size(), 1u);
  // A tag's value keeps its BSON kind, here a double, because tags may hold values of differing
  // types.
  EXPECT_EQ(n.Device.Tags[0].Value, mongo::BsonValue(1.5));
  auto handlers = EventHandlers.FindByPipeline(Match("type", "mail"));
  ASSERT_TRUE(handlers.ok());
  EXPECT_EQ(handlers->at(0).Event, Oid(5));
}

// Untyped results rename "_id" to "id" at each level shown here, the top one and the tags. When a
// group's "_id" is itself a document, its members move up to the top level instead.
TEST_F(Aggregations, DocumentsHaveTheirIdsConvertedAndGroupsFlattened) {
  auto docs = Nodes.FindBsonMByPipeline(Match("uid", "u1"));
  ASSERT_TRUE(docs.ok()) << docs.error().text();
  ASSERT_EQ(docs->size(), 1u);
  const Document& d = (*docs)[0];
  EXPECT_EQ(d.find("_id"), nullptr);
  ASSERT_NE(d.find("id"), nullptr);
  EXPECT_EQ(d.find("id")->as_object_id(), Oid(1));
  const Document& tag = d.find("device")->as_document().find("tags")->as_array()[0].as_document();
  // The stored tag had both `_id` and an "id" of "t1"; the converted one wins and the text is
  // gone.
  EXPECT_EQ(tag.find("id")->as_object_id(), Oid(30)) << "a nested object id replaces the tag's own id";

  auto groups = Nodes.FindBsonMByPipeline(Array{
      Document{{"$match", Document{{"type", "a"}}}},
      Document{{"$group", Document{{"_id", Document{{"model", "$model"}, {"type", "$type"}}}, {"n", Document{{"$sum", 1}}}}}}});
  ASSERT_TRUE(groups.ok()) << groups.error().text();
  ASSERT_EQ(groups->size(), 1u);
  const Document& g = (*groups)[0];
  EXPECT_EQ(g.find("_id"), nullptr);
  EXPECT_EQ(g.find("model")->as_object_id(), Oid(10));
  EXPECT_EQ(g.find("type")->as_string(), "a");
}

// No match and an unfilled collection both give an ok result with an empty list, so callers can
// tell "nothing there" from a failure.
TEST_F(Aggregations, NothingMatchedIsAnEmptyListAndFailuresAreErrorsWithoutAList) {
  auto none = Nodes.FindByPipeline(Match("uid", "nobody"));
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto empty_collection = Settings.FindBsonMByPipeline(Array{});
  ASSERT_TRUE(empty_collection.ok()) << empty_collection.error().text();
  EXPECT_TRUE(empty_collection->empty());

  // An empty pipeline returns all three nodes, and the single undecodable one fails the call as a
  // whole; the other two are not returned.
  auto broken = Nodes.FindByPipeline(Array{});  // "name" of one node is a number
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text().find("name"), std::string::npos) << broken.error().text();
  auto refused = Nodes.FindByPipeline(Array{Document{{"$noSuchStage", 1}}});
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace service::logic
