#include "service/gateway/value_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/gateway/payload.h"

namespace service::gateway {
namespace {

using model::DataMessage;
using model::RealTimeData;

DataMessage Message(std::string uid, ValueMap fields, int64_t time) {
  DataMessage m;
  m.Uid = std::move(uid);
  m.Fields = std::make_shared<const ValueMap>(std::move(fields));
  m.Time = time;
  return m;
}

RealTimeData Find(const model::RealTimeDataList& points, const std::string& uid,
                  const std::string& tag) {
  auto it = std::find_if(points.begin(), points.end(),
                         [&](const RealTimeData& p) { return p.Uid == uid && p.TagId == tag; });
  EXPECT_NE(it, points.end()) << uid << "|" << tag;
  return it == points.end() ? RealTimeData{} : *it;
}

TEST(ValueCache, KeepsTheLatestValuePerNodeAndTag) {
  ValueCache cache;
  cache.Store(Message("u1", {{"t1", 1}, {"t2", "a"}}, 1234567));
  cache.Store(Message("u1", {{"t1", 2}}, 1234999));
  cache.Store(Message("u2", {{"t1", true}}, 1000));
  cache.Store(Message("U1", {{"t1", 9}}, 1000));  // uids differ by letter case
  EXPECT_EQ(cache.Size(), 4u);

  auto points = cache.TakeAll();
  ASSERT_EQ(points.size(), 4u);
  auto t1 = Find(points, "u1", "t1");
  EXPECT_EQ(t1.Value, Value(2));
  EXPECT_EQ(t1.Time, 123499);  // milliseconds / 10: hundredths of a second
  EXPECT_EQ(Find(points, "u1", "t2").Time, 123456);
  EXPECT_EQ(Find(points, "u2", "t1").Value, Value(true));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(cache.TakeAll().empty());
}

TEST(ValueCache, NoTimeMeansNowAndNoFieldsAddNothing) {
  ValueCache cache;
  DataMessage absent;
  absent.Uid = "u1";
  cache.Store(absent);
  cache.Store(Message("u1", {}, 5));
  EXPECT_EQ(cache.Size(), 0u);

  for (int64_t time : {0, -5}) {
    const int64_t before = NowHundredths();
    cache.Store(Message("u1", {{"t", 1}}, time));
    auto points = cache.TakeAll();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_GE(points[0].Time, before);
    EXPECT_LE(points[0].Time, NowHundredths());
  }
  EXPECT_EQ(DataPointTime(1), 0);
}

TEST(Payload, WireForms) {
  model::RealTimeDataList points = {{"t1", "u1", 1234, 21.5}, {"t<2>", "u&", 5, Value()}};
  EXPECT_EQ(EncodeDataPoints(points),
            R"([{"tagId":"t1","uid":"u1","time":1234,"value":21.5},)"
            R"({"tagId":"t\u003c2\u003e","uid":"u\u0026","time":5,"value":null}])");
  EXPECT_EQ(EncodeDataPoints({}), "[]");

  DataMessage m = Message("u1", {{"b", 1e21}, {"a", 3}}, 1234);
  m.ModelID = "m";
  m.NodeID = "n";
  EXPECT_EQ(EncodeDataMessage(m),
            R"({"modelId":"m","nodeId":"n","fields":{"a":3,"b":1e+21},"uid":"u1","time":1234,"inputMap":null})");
  m.InputMap = std::make_shared<const ValueMap>();
  m.Fields = nullptr;
  EXPECT_EQ(EncodeDataMessage(m),
            R"({"modelId":"m","nodeId":"n","fields":null,"uid":"u1","time":1234,"inputMap":{}})");
}

}  // namespace
}  // namespace service::gateway
