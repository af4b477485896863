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
  auto p =
      DecodeRealTimeData(Parse(R"({"TagID":"t","tagId":"exact","UID":"u","time":5,"Value":[1]})"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->TagId, "exact");
  EXPECT_EQ(p->Uid, "u");
  EXPECT_EQ(p->Time, 5);
  EXPECT_EQ(p->Value, Value(ValueList{1}));

  auto empty = DecodeRealTimeData(Parse(R"({"tagId":null,"other":1})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->TagId, "");
  EXPECT_TRUE(empty->Value.is_null());
}

TEST(Records, WrongKindsFail) {
  for (const char* text :
       {R"({"time":2.5})", R"({"time":"1"})", R"({"tagId":1})", R"([])", R"({"time":1e19})"}) {
    EXPECT_FALSE(DecodeRealTimeData(Parse(text)).ok()) << text;
  }
  for (const char* text : {R"({"results":{}})", R"({"results":[{"series":[{"columns":[1]}]}]})",
                           R"({"results":[{"series":[{"values":[1]}]}]})", R"("x")"}) {
    EXPECT_FALSE(DecodeQueryData(Parse(text)).ok()) << text;
  }
  for (const char* text : {R"({"expires":"1"})", R"({"token":5})"}) {
    EXPECT_FALSE(DecodeAuthToken(Parse(text)).ok()) << text;
  }
}

TEST(Records, TokenReply) {
  auto t = DecodeAuthToken(Parse(R"({"Token":"abc","expires":36000000000000})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Token, "abc");
  EXPECT_EQ(t->Expires, 36000000000000);
}

}  // namespace
}  // namespace service::api::v2
