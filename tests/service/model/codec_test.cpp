/*
 * Pins the JSON form of data messages, real-time value lists and nodes. Decoding is lenient about
 * key case, unknown keys and nulls but strict about the kind of the members that are read as typed
 * values. Encoding writes a fixed member order and sorted map keys, and the tests compare its text
 * byte for byte, so number format and escapes belong to the contract.
 */
#include <gtest/gtest.h>

#include "service/model/codec.h"

namespace service::model {
namespace {

TEST(DataMessageCodec, ReencodesAsTheEndpointsExpect) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // When two keys differ only in case, the later one sets the member: modelId "exact" followed by
  // ModelId "other" gives "other". Numbers take their shortest form, so 2.50 becomes 2.5, and an
  // invalid UTF-8 byte becomes U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"full message, keys re-ordered",
       R"({"uid":"x","time":1234,"fields":{"t2":"a<b","t1":3,"t3":1e21},"nodeId":"n","modelId":"m","inputMap":{"k":[1,null]}})",
       R"({"modelId":"m","nodeId":"n","fields":{"t1":3,"t2":"a\u003cb","t3":1e+21},"uid":"x","time":1234,"inputMap":{"k":[1,null]}})"},
      {"absent maps are null, empty ones {}", R"({"fields":{}})",
       R"({"modelId":"","nodeId":"","fields":{},"uid":"","time":0,"inputMap":null})"},
      {"null leaves fields empty", R"({"modelId":null,"fields":null,"time":null,"inputMap":null})",
       R"({"modelId":"","nodeId":"","fields":null,"uid":"","time":0,"inputMap":null})"},
      {"keys differing in case", R"({"MODELID":"m","NodeId":"n","Fields":{"T":2.50},"UID":"u","Time":-5})",
       R"({"modelId":"m","nodeId":"n","fields":{"T":2.5},"uid":"u","time":-5,"inputMap":null})"},
      {"exact key wins over a case variant", R"({"modelId":"exact","ModelId":"other"})",
       R"({"modelId":"other","nodeId":"","fields":null,"uid":"","time":0,"inputMap":null})"},
      {"unknown keys ignored", R"({"extra":{"deep":[true]},"uid":"u"})",
       R"({"modelId":"","nodeId":"","fields":null,"uid":"u","time":0,"inputMap":null})"},
      {"invalid UTF-8 and controls", "{\"fields\":{\"s\":\"a\xff\\u0001\\u2028\"}}",
       "{\"modelId\":\"\",\"nodeId\":\"\",\"fields\":{\"s\":\"a\xef\xbf\xbd\\u0001\\u2028\"},\"uid\":\"\",\"time\":0,\"inputMap\":null}"},
      {"null document", "null",
       R"({"modelId":"","nodeId":"","fields":null,"uid":"","time":0,"inputMap":null})"},
  };
  for (const auto& c : cases) {
    auto m = DecodeDataMessage(c.in);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().text();
    EXPECT_EQ(EncodeDataMessage(*m), c.out) << c.name;
  }
}

// One typed member of the wrong kind fails the whole message. time must be written as an integer
// within range, so 1e3 is refused although its value is whole.
TEST(DataMessageCodec, WrongKindsFailTheMessage) {
  struct Case {
    std::string in;
    // The reported name is the declared one whatever case the input used, so TIME gives "time". A
    // fault inside a map gives a dotted path such as "fields.t".
    std::string field;
  };
  const Case cases[] = {
      {R"({"time":"1234"})", "time"},
      {R"({"time":12.5})", "time"},
      {R"({"time":1e3})", "time"},
      {R"({"time":99999999999999999999})", "time"},
      {R"({"uid":5})", "uid"},
      {R"({"fields":[1]})", "fields"},
      {R"({"inputMap":"x"})", "inputMap"},
      {R"({"Fields":{"t":1e999}})", "fields.t"},
      {R"({"TIME":"5"})", "time"},
  };
  for (const auto& c : cases) {
    json::DecodeError detail;
    auto m = DecodeDataMessage(c.in, &detail);
    ASSERT_FALSE(m.ok()) << "accepted " << c.in;
    EXPECT_EQ(detail.kind, json::DecodeError::Kind::Type) << c.in;
    EXPECT_EQ(detail.field, c.field) << c.in;
  }
  // Well-formed JSON fails too when its top level is a list or a text, whereas null decodes to an
  // empty message in the first test.
  for (std::string bad : {"", "[]", "\"x\"", "{\"uid\":", "not json"}) {
    EXPECT_FALSE(DecodeDataMessage(bad).ok()) << bad;
  }
}

// Comparing get() tests for the same map object, not for equal content. Copying a message copies
// pointers, so a change to a map would show in both copies.
TEST(DataMessageCodec, CopiesShareDecodedMaps) {
  auto m = DecodeDataMessage(R"({"fields":{"a":1},"inputMap":{"b":2}})");
  ASSERT_TRUE(m.ok());
  DataMessage copy = *m;
  EXPECT_EQ(copy.Fields.get(), m->Fields.get());
  EXPECT_EQ(copy.InputMap.get(), m->InputMap.get());
}

TEST(RealTimeDataCodec, ListsEncodeInOrderAndRoundTrip) {
  // An empty list gives [] and not null.
  EXPECT_EQ(EncodeRealTimeDataList({}), "[]");
  // The map is given as b, a and comes out as a, b. A default Value encodes as null.
  RealTimeDataList list{{"t1", "u1", 1234, Value(21.5)},
                        {"t2", "u1", 1, Value(ValueMap{{"b", Value("&")}, {"a", Value(nullptr)}})},
                        {"t3", "u2", -1, Value()}};
  const std::string text = EncodeRealTimeDataList(list);
  EXPECT_EQ(text,
            R"([{"tagId":"t1","uid":"u1","time":1234,"value":21.5},)"
            R"({"tagId":"t2","uid":"u1","time":1,"value":{"a":null,"b":"\u0026"}},)"
            R"({"tagId":"t3","uid":"u2","time":-1,"value":null}])");
  auto back = DecodeRealTimeDataList(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].Value, list[1].Value);
  EXPECT_EQ(EncodeRealTimeDataList(*back), text);
}

// The input leaves out several members, yet AppendNode writes them as null, while offlined keeps
// its false. Within custom, YPMC moves ahead of intervalTime because keys sort by byte and
// capitals come first.
TEST(NodeCodec, ReadMembersTypedOthersKeptAsDecoded) {
  const std::string text =
      R"({"id":"n1","uid":"u1","name":"pump","model":"m1","computed":{"auto":true,"tags":[{"id":"t"}]},)"
      R"("department":["d1"],"offlined":false,"custom":{"intervalTime":5,"YPMC":"y"},"status":null})";
  auto n = DecodeNode(text);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n->ID, "n1");
  EXPECT_EQ(n->Uid, "u1");
  EXPECT_EQ(n->Name, Value("pump"));
  EXPECT_TRUE(n->Status.is_null());
  // Numbers in untyped members are held as doubles, hence 5.0 for the 5 in the text.
  EXPECT_EQ(n->Custom.find("intervalTime")->as_number(), 5.0);
  std::string out;
  AppendNode(out, *n);
  EXPECT_EQ(out,
            R"({"id":"n1","uid":"u1","name":"pump","model":"m1","computed":{"auto":true,"tags":[{"id":"t"}]},)"
            R"("device":null,"department":["d1"],"parent":null,"child":null,"warning":null,"offlined":false,)"
            R"("timeoutTime":null,"connectTime":null,"createTime":null,"status":null,"type":null,)"
            R"("custom":{"YPMC":"y","intervalTime":5}})");

  // A member nobody reads may have any shape; the ones read must be text.
  EXPECT_TRUE(DecodeNode(R"({"uid":"u","name":7,"device":[],"offlined":"no"})").ok());
  json::DecodeError detail;
  EXPECT_FALSE(DecodeNode(R"({"uid":7})", &detail).ok());
  // The detail names the member that failed, here one that must be text.
  EXPECT_EQ(detail.field, "uid");
  EXPECT_FALSE(DecodeNode(R"({"id":{}})").ok());
}

}  // namespace
}  // namespace service::model
