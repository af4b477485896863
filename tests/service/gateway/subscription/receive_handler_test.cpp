// The receive handler: decode, stamp with the node's uid, log, publish.
#include "service/gateway/subscription/receive_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "service/model/codec.h"
#include "service/mq/rabbit/rabbit.h"

namespace service::gateway::subscription {
namespace {

using ::testing::HasSubstr;

// Collects without a lock, unlike a sink on a live bus: the tests call the handler directly and
// read got as soon as it returns. func() captures this, so the object must outlive the handler
// made from it.
struct Published {
  std::vector<model::DataMessage> got;
  PublishFunc func() {
    return [this](const model::DataMessage& m) { got.push_back(m); };
  }
};

class ReceiveHandler : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetLevel(logger::Level::Debug); }
  // The log level, the bus choice and the queue name are process-wide, so values set by one test
  // would otherwise carry over into the next.
  void TearDown() override {
    logger::SetLevel(logger::Level::Error);
    mq::srv::DataAction = "mqtt";
    mq::rabbit::Queue = "";
  }
};

TEST_F(ReceiveHandler, StampsTheNodeUidAndPublishes) {
  struct Case {
    std::string payload;
    // The first payload carries uid "other" and must come out as "pumpA". The second leaves out
    // nearly everything: absent strings encode as "", time as 0 and the missing inputMap as null,
    // not {}.
    std::string want_encoding;  // of the published message
  } cases[] = {
      {R"({"modelId":"m","nodeId":"n","fields":{"t1":21.5},"uid":"other","time":1234})",
       R"({"modelId":"m","nodeId":"n","fields":{"t1":21.5},"uid":"pumpA","time":1234,"inputMap":null})"},
      {R"({"fields":{}})",
       R"({"modelId":"","nodeId":"","fields":{},"uid":"pumpA","time":0,"inputMap":null})"},
  };
  for (const auto& c : cases) {
    Published pub;
    auto handler = MakeReceiveHandler("pumpA", pub.func());
    testing::internal::CaptureStdout();
    handler("data/pumpA", c.payload);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(pub.got.size(), 1u) << c.payload;
    EXPECT_EQ(model::EncodeDataMessage(pub.got[0]), c.want_encoding);
    EXPECT_THAT(out, HasSubstr("pumpA 接收到的数据为: {ModelID:"));
  }
}

TEST_F(ReceiveHandler, DebugLineShowsTheRecordWithFieldNames) {
  Published pub;
  auto handler = MakeReceiveHandler("u", pub.func());
  testing::internal::CaptureStdout();
  handler("data/u", R"({"modelId":"m","nodeId":"n","fields":{"t1":21.5},"time":1234,"inputMap":{}})");
  std::string out = testing::internal::GetCapturedStdout();
  // The payload has no uid, yet the line shows Uid:u, so the message is stamped before it is
  // logged. An empty inputMap prints as map[].
  EXPECT_THAT(out, HasSubstr(
      "u 接收到的数据为: {ModelID:m NodeID:n Fields:map[t1:21.5] Uid:u Time:1234 InputMap:map[]}"));
}

TEST_F(ReceiveHandler, PayloadThatIsNotADataMessageIsDroppedWithAWarning) {
  // In order: no JSON at all, an empty payload, valid JSON that is not an object, a field of the
  // wrong type, and an object cut off halfway.
  for (const std::string payload : {"not json", "", "[1,2]", R"({"time":"soon"})", R"({"fields":)"}) {
    Published pub;
    auto handler = MakeReceiveHandler("u", pub.func());
    testing::internal::CaptureStdout();
    handler("data/u", payload);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pub.got.empty()) << payload;
    EXPECT_THAT(out, HasSubstr("接收采集数据格式转换错误:")) << payload;
    EXPECT_THAT(out, HasSubstr("warn")) << payload;
  }
}

TEST_F(ReceiveHandler, TooDeepAMessageIsRefusedAndTheNextOneGoesThrough) {
  std::string deep = R"({"fields":{"a":)";
  for (int i = 0; i < 300'000; ++i) deep += '[';
  for (int i = 0; i < 300'000; ++i) deep += ']';
  deep += "}}";
  Published pub;
  auto handler = MakeReceiveHandler("u", pub.func());
  // At Warn the record line of the accepted second message stays out of the output, while the
  // warning for the refused one is still written.
  logger::SetLevel(logger::Level::Warn);
  testing::internal::CaptureStdout();
  handler("data/u", deep);
  handler("data/u", R"({"nodeId":"next"})");
  std::string out = testing::internal::GetCapturedStdout();
  // The text before the first bracket is 15 bytes long. Counting from zero, offset 10013 is the
  // 9999th '[', which with the two enclosing objects makes depth 10001.
  EXPECT_THAT(out, HasSubstr("接收采集数据格式转换错误:invalid JSON at offset 10013: exceeded max depth"));
  ASSERT_EQ(pub.got.size(), 1u);
  EXPECT_EQ(pub.got[0].NodeID, "next");
}

TEST_F(ReceiveHandler, SharedRabbitQueueAttributesByRoutingKey) {
  logger::SetLevel(logger::Level::Error);
  // The prefix cut from a topic to find the node: "data.pumpB" gives "pumpB". "elsewhere" lacks
  // the prefix, so the handler falls back to its own uid.
  mq::rabbit::RoutingKey = "data.";
  struct Case {
    std::string action, queue, topic, want_uid;
  } cases[] = {
      {"rabbit", "shared", "data.pumpB", "pumpB"},  // another node's delivery on the shared queue
      {"rabbit", "shared", "data.pumpA", "pumpA"},
      {"rabbit", "shared", "elsewhere", "pumpA"},
      {"rabbit", "", "data.pumpB", "pumpA"},  // a queue per node: always its own
      {"mqtt", "shared", "data/pumpA", "pumpA"},
  };
  for (const auto& c : cases) {
    mq::srv::DataAction = c.action;
    mq::rabbit::Queue = c.queue;
    Published pub;
    // The payload's uid "zzz" is never expected, so each result comes from the topic or from the
    // handler's own uid.
    MakeReceiveHandler("pumpA", pub.func())(c.topic, R"({"uid":"zzz"})");
    ASSERT_EQ(pub.got.size(), 1u);
    EXPECT_EQ(pub.got[0].Uid, c.want_uid) << c.action << " " << c.queue << " " << c.topic;
  }
}

}  // namespace
}  // namespace service::gateway::subscription
