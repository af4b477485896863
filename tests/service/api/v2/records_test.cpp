// Decoding of the data operations' reply records.
#include "service/api/v2/records.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace service::api::v2 {
namespace {

Value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

TEST(Records, DataPointKeysMatchExactlyThenIgnoringCase) {
  auto p = DecodeRealTimeDataList(
      R"([{"TagID":"t","tagId":"exact","UID":"u","time":5,"Value":[1]},{"tagId":null,"other":1}])");
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].TagId, "exact");
  EXPECT_EQ((*p)[0].Uid, "u");
  EXPECT_EQ((*p)[0].Time, 5);
  EXPECT_EQ((*p)[0].Value, Value(ValueList{1}));
  EXPECT_EQ((*p)[1].TagId, "");
  EXPECT_TRUE((*p)[1].Value.is_null());
}

TEST(Records, IntegersAreReadStrictlyAndWrongKindsFail) {
  for (const char* text : {R"([{"time":2.5}])", R"([{"time":"1"}])", R"([{"tagId":1}])", R"({})",
                           R"([{"time":1e19}])", R"([{"time":1e3}])", R"([{"time":1.0}])"}) {
    EXPECT_FALSE(DecodeRealTimeDataList(text).ok()) << text;
  }
  for (const char* text : {R"({"results":{}})", R"({"results":[{"series":[{"columns":[1]}]}]})",
                           R"({"results":[{"series":[{"values":[1]}]}]})", R"("x")"}) {
    EXPECT_FALSE(DecodeQueryData(Parse(text)).ok()) << text;
  }
  for (const char* text : {R"({"expires":"1"})", R"({"token":5})", R"({"expires":1e10})",
                           R"({"expires":10000000000.0})"}) {
    EXPECT_FALSE(DecodeAuthToken(text).ok()) << text;
  }
  // Beyond 2^53 an integer keeps every digit.
  auto big = DecodeRealTimeDataList(R"([{"time":9007199254740993}])");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ((*big)[0].Time, 9007199254740993);
}

TEST(Records, TokenReply) {
  auto t = DecodeAuthToken(R"({"Token":"abc","expires":36000000000000})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Token, "abc");
  EXPECT_EQ(t->Expires, 36000000000000);
  auto exact = DecodeAuthToken(R"({"expires":9223372036854775807})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Expires, INT64_MAX);
}

}  // namespace
}  // namespace service::api::v2
