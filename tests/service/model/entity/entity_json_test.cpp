// The snapshot decoders: the platform's matching rules on the entity
// records, and map forms that keep every member.
#include "service/model/entity/json.h"

#include <gtest/gtest.h>

namespace service::model::entity {
namespace {

// MODEL and ID differ in case from the declared names, "unknown" matches no member, the computed
// tags are null and the second node is null as a whole; the snapshot must decode despite all of
// these.
constexpr char kCache[] =
    R"({"MODEL":[{"id":"m","warning":{"rules":[{"id":"r","interval":2.5,"logic":{"a":1}}]}}],
    "node":[{"ID":"n","uid":"u","child":["c1","c2"],"unknown":{"deep":[1,2]},"custom":{"intervalTime":30},
             "device":{"tags":[{"id":"t","value":[1,"x"],"rules":{"high":9.5}}],"settings":{"network":{"timeout":1.5}}},
             "computed":{"auto":true,"tags":null}}, null]})";

TEST(EntityJson, NodeDecodesTypedPartsWithKeysMatchedRegardlessOfCase) {
  auto cache = DecodeCache(kCache);
  ASSERT_TRUE(cache.ok()) << cache.error().text();
  // A null entry keeps its place in the list, so positions in the result match those in the input.
  ASSERT_EQ(cache->Node.size(), 2u);
  EXPECT_EQ(cache->Node[1].ID, "") << "null decodes to an empty record";
  const Node& n = cache->Node[0];
  EXPECT_EQ(n.ID, "n");
  EXPECT_EQ(n.Child, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(n.Custom.IntervalTime, 30);
  EXPECT_TRUE(n.Computed.Auto);
  EXPECT_EQ(n.Device.Settings.Network.Timeout, 1.5);
  ASSERT_EQ(n.Device.Tags.size(), 1u);
  EXPECT_EQ(n.Device.Tags[0].Rules.at("high"), 9.5);
  // A tag's value has no fixed type: the mixed list survives as a generic list.
  EXPECT_EQ(n.Device.Tags[0].Value, Value(ValueList{1, "x"}));
  EXPECT_EQ(cache->Model.at(0).Warning.Rules.at(0).Interval, 2.5);

  auto shared = DecodeSharedCache(kCache);  // the same records, each behind its pointer
  ASSERT_TRUE(shared.ok()) << shared.error().text();
  ASSERT_EQ(shared->Node.size(), 2u);
  // For a null entry the shared form holds a pointer to an empty record, so readers may
  // dereference it. The user map form below holds a null pointer instead.
  ASSERT_NE(shared->Node[1], nullptr);
  EXPECT_EQ(shared->Node[1]->ID, "");
  EXPECT_EQ(shared->Node[0]->Device.Tags.at(0).Value, n.Device.Tags[0].Value);
  EXPECT_EQ(shared->Node[0]->Child, n.Child);
  EXPECT_EQ(shared->Model.at(0)->Warning.Rules.at(0).Interval, 2.5);
}

// A fault deep inside one record rejects the snapshot, so no partly filled cache comes back.
TEST(EntityJson, AMemberOfTheWrongKindFailsTheWholeSnapshot) {
  const char* bad[] = {
      R"({"node":[{"id":"n","child":"c1"}]})",                 // text for a list
      R"({"node":[{"id":"n","custom":{"intervalTime":2.5}}]})",  // fraction for an integer
      R"({"model":[{"id":"m","device":{"tags":[{"id":1}]}}]})",  // number for a text
      R"({"node":[{"device":{"tags":[{"rules":{"a":"x"}}]}}]})", // text in a map of numbers
      R"({"node":[}")",                                          // not JSON
  };
  for (const char* text : bad) {
    auto typed = DecodeCache(text);
    ASSERT_FALSE(typed.ok()) << text;
    auto shared = DecodeSharedCache(text);
    ASSERT_FALSE(shared.ok()) << text;
    // Both decoders must report the same error text for the same input.
    EXPECT_EQ(shared.error().text(), typed.error().text());
  }
  EXPECT_FALSE(DecodeRoleCache(R"({"roleMap":[1]})").ok()) << "a map form must be an object";
  // Text is not converted to a number, even when it holds digits.
  EXPECT_FALSE(DecodeSettingCache(R"({"setting":{"email":{"port":"25"}}})").ok());
}

TEST(EntityJson, MapFormsKeepEveryMemberAsDecoded) {
  auto users = DecodeUserCacheM(R"({"user":[{"id":"a","n":5,"x":{"y":[true,null]}},null],"userStruct":[]})");
  ASSERT_TRUE(users.ok()) << users.error().text();
  ASSERT_EQ(users->User.size(), 2u);
  // Map forms hold generic values, so the 5 in the text compares equal to the double 5.0, and a
  // null inside a list equals a default Value.
  EXPECT_EQ(users->User[0]->at("n"), Value(5.0));
  EXPECT_EQ(users->User[0]->at("x").find("y")->as_list()[1], Value());
  // Here a null entry needs a null check before use.
  EXPECT_EQ(users->User[1], nullptr);
  auto offline = DecodeOfflineStatusCache(R"({"offlineStatus":{"n1":{"t":1},"n2":false}})");
  ASSERT_TRUE(offline.ok());
  // The entries may differ in kind: n1 holds an object and n2 false, and both are kept.
  EXPECT_EQ(offline->OfflineStatus->size(), 2u);
}

}  // namespace
}  // namespace service::model::entity
