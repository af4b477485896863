// Documents: BSON and extended JSON round trips, the conversion to the JSON
// value type, and the connection string.
#include <mongoc/mongoc.h>
#include <gtest/gtest.h>

#include "service/db/mongo/codec.h"
#include "service/db/mongo/uri.h"
#include "service/db/mongo/value.h"

namespace service::db::mongo {
namespace {

const ObjectId kId = *ObjectId::FromHex("5f1e8c9b2a4d3c1b0e6f7a81");

Document Sample() {
  return Document{{"_id", kId},
                  {"name", "泵站 1"},
                  {"i32", int32_t{-7}},
                  {"i64", int64_t{1} << 40},
                  {"dbl", 2.5},
                  {"on", true},
                  {"none", nullptr},
                  {"at", DateTime{1709280000250}},
                  {"ts", Timestamp{1700000000, 3}},
                  {"bin", Binary{0, std::string("\x00\xff\x10", 3)}},
                  {"dec", Decimal128{"1.5E+3"}},
                  {"re", Regex{"^a.*", "i"}},
                  {"tags", Array{Document{{"_id", kId}, {"v", 1}}, "x", Array{}}},
                  {"custom", Document{{"intervalTime", int32_t{30}}, {"deep", Document{{"k", "v"}}}}}};
}

TEST(MongoDocument, BsonAndJsonRoundTrips) {
  const Document doc = Sample();
  auto back = Decode(Encode(doc));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, doc);
  auto json = ParseJson(ToJson(doc));
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_EQ(json->find("_id")->as_object_id(), kId);
  EXPECT_EQ(json->find("at")->as_date_time().millis, 1709280000250);
  EXPECT_EQ(json->find("i64")->as_int64(), int64_t{1} << 40);

  auto pipeline = ParseJsonArray(R"([{"$match": {"model": {"$oid": "5f1e8c9b2a4d3c1b0e6f7a81"}}}, {"$limit": 2}])");
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().text();
  ASSERT_EQ(pipeline->size(), 2u);
  EXPECT_EQ((*pipeline)[0].as_document().find("$match")->as_document().find("model")->as_object_id(), kId);
  EXPECT_FALSE(ParseJsonArray(R"({"a": 1})").ok());
  EXPECT_FALSE(ParseJson("{not json").ok());
}

TEST(MongoDocument, CorruptOrTooDeepBytesAreRefused) {
  std::string bytes = Encode(Sample());
  std::string cut = bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(Decode(cut).ok());
  std::string unterminated = bytes;
  unterminated.back() = '\x01';
  EXPECT_FALSE(Decode(unterminated).ok());
  // An inner length that runs past its document.
  std::string inner = Encode(Document{{"d", Document{{"k", "v"}}}});
  inner[7] = '\x60';
  EXPECT_FALSE(Decode(inner).ok());

  Document deep{{"leaf", 1}};
  for (int i = 0; i < kMaxDepth + 5; ++i) deep = Document{{"d", deep}};
  auto refused = Decode(Encode(deep));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "bson: documents nested too deeply");
}

TEST(MongoDocument, ConvertsToJsonValues) {
  const Value v = ToValue(Sample());
  ASSERT_TRUE(v.is_map());
  EXPECT_EQ(v.find("_id")->as_string(), "5f1e8c9b2a4d3c1b0e6f7a81");
  EXPECT_EQ(v.find("name")->as_string(), "泵站 1");
  EXPECT_EQ(v.find("i32")->as_number(), -7);
  EXPECT_EQ(v.find("i64")->as_number(), 1099511627776.0);
  EXPECT_EQ(v.find("dbl")->as_number(), 2.5);
  EXPECT_TRUE(v.find("on")->as_bool());
  EXPECT_TRUE(v.find("none")->is_null());
  EXPECT_EQ(v.find("at")->as_string(), "2024-03-01T08:00:00.25Z");
  EXPECT_EQ(v.find("bin")->as_string(), "AP8Q");
  EXPECT_EQ(v.find("dec")->as_string(), "1.5E+3");
  EXPECT_EQ(v.find("re")->as_string(), "/^a.*/i");
  const auto& tags = v.find("tags")->as_list();
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].find("_id")->as_string(), "5f1e8c9b2a4d3c1b0e6f7a81");
  EXPECT_EQ(tags[1].as_string(), "x");
  EXPECT_TRUE(tags[2].as_list().empty());
  EXPECT_EQ(v.find("custom")->find("deep")->find("k")->as_string(), "v");

  const std::pair<int64_t, const char*> dates[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1709280000100, "2024-03-01T08:00:00.1Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [ms, text] : dates) EXPECT_EQ(FormatDate(DateTime{ms}), text) << ms;
}

TEST(MongoDocument, MembersAreFoundSetAndErasedByName) {
  Document d{{"_id", kId}, {"a", 1}};
  d.set("a", "two");
  d.set("id", *d.find("_id"));
  EXPECT_TRUE(d.erase("_id"));
  EXPECT_FALSE(d.erase("_id"));
  EXPECT_EQ(d, (Document{{"a", "two"}, {"id", kId}}));
  EXPECT_EQ(ObjectId::FromHex("5F1E8C9B2A4D3C1B0E6F7A81"), kId);
  EXPECT_FALSE(ObjectId::FromHex("5f1e8c9b2a4d3c1b0e6f7a8").has_value());
  EXPECT_FALSE(ObjectId::FromHex("5f1e8c9b2a4d3c1b0e6f7a8g").has_value());
}

TEST(MongoUri, CredentialsArePercentEncoded) {
  struct Case {
    std::string user, pass, host;
    std::string want;
  };
  const Case cases[] = {
      {"root", "p@ss:w/rd%41", "mongo", "mongodb://root:p%40ss%3Aw%2Frd%2541@mongo:27017/admin"},
      {"us er", "密", "10.0.0.1", "mongodb://us%20er:%E5%AF%86@10.0.0.1:27017/admin"},
      {"root", "", "mongo", "mongodb://root:@mongo:27017/admin"},
      {"", "", "mongo", "mongodb://mongo:27017/admin"},
      {"root", "a-b_c.d~e", "::1", "mongodb://root:a-b_c.d~e@[::1]:27017/admin"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionString(c.user, c.pass, c.host, 27017, "admin"), c.want);
  // What the driver reads back is the password as written.
  mongoc_uri_t* uri = mongoc_uri_new(ConnectionString("root", "p@ss:w/rd%41", "h", 1, "admin").c_str());
  ASSERT_NE(uri, nullptr);
  EXPECT_STREQ(mongoc_uri_get_password(uri), "p@ss:w/rd%41");
  EXPECT_STREQ(mongoc_uri_get_auth_source(uri), "admin");
  mongoc_uri_destroy(uri);
}

}  // namespace
}  // namespace service::db::mongo
