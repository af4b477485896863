/*
 * Checks that the cache keeps one latest value per uid and tag between runs, and that the payload
 * encoders write the expected JSON. Messages go in through Store, one point per field, and TakeAll
 * hands over what has gathered and leaves the cache empty, so a later batch starts from nothing.
 * Message times are in milliseconds, point times in hundredths of a second.
 */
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
  // A miss is a non-fatal failure, so the test runs on; returning a default point keeps the end
  // iterator from being dereferenced.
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

TEST(ValueCache, EachRunTakesOnlyWhatWasStoredSinceThePreviousOne) {
  ValueCache cache;
  cache.Store(Message("u1", {{"t1", 1}, {"t2", 2}}, 100));
  cache.Store(Message("u2", {{"t1", 3}}, 100));
  ASSERT_EQ(cache.TakeAll().size(), 3u);

  cache.Store(Message("u2", {{"t1", 4}}, 200));
  auto points = cache.TakeAll();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Uid, "u2");
  EXPECT_EQ(points[0].Value, Value(4));
  EXPECT_EQ(points[0].Time, 20);

  // "a|b" + "c" and "a" + "b|c" share the key "a|b|c": the latest pair wins.
  cache.Store(Message("a|b", {{"c", 1}}, 100));
  cache.Store(Message("a", {{"b|c", 2}}, 100));
  points = cache.TakeAll();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Uid, "a");
  EXPECT_EQ(points[0].TagId, "b|c");
}

TEST(ValueCache, KeysThatStopComingAreForgottenAndComeBackWhole) {
  ValueCache cache;
  for (int run = 0; run < 50; ++run) {  // a new key set every run
    for (int n = 0; n < 500; ++n) {
      cache.Store(Message("run" + std::to_string(run) + "-" + std::to_string(n), {{"t", n}}, 100));
    }
    auto points = cache.TakeAll();
    ASSERT_EQ(points.size(), 500u);
    EXPECT_EQ(Find(points, "run" + std::to_string(run) + "-7", "t").Value, Value(7));
    // Fifty runs store 25000 distinct keys in all, while 2500 is five runs of 500, so the slots of
    // old keys must be given up along the way.
    EXPECT_LE(cache.Slots(), 2500u);  // bounded by a few runs' worth of keys
  }
  cache.Store(Message("run0-1", {{"t", 1}}, 100));
  EXPECT_EQ(cache.TakeAll().size(), 1u);
}

TEST(ValueCache, NoTimeMeansNowAndNoFieldsAddNothing) {
  ValueCache cache;
  DataMessage absent;
  absent.Uid = "u1";
  cache.Store(absent);
  // The message before has a null Fields pointer, this one an empty map; neither may add a point.
  cache.Store(Message("u1", {}, 5));
  EXPECT_EQ(cache.Size(), 0u);

  for (int64_t time : {0, -5}) {
    // Reading the clock before the store and again after the take bounds the substituted time
    // without needing an exact match.
    const int64_t before = NowHundredths();
    cache.Store(Message("u1", {{"t", 1}}, time));
    auto points = cache.TakeAll();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_GE(points[0].Time, before);
    EXPECT_LE(points[0].Time, NowHundredths());
  }
  // Only zero and negative times are replaced by the current one: 1 ms is a real time that divides
  // down to 0.
  EXPECT_EQ(DataPointTime(1), 0);
}

TEST(Payload, WireForms) {
  // The initializers give the tag before the uid, the reverse of the order Find takes them in.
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
  // An empty map encodes as {} and a null pointer as null, so the two must stay distinct.
  m.InputMap = std::make_shared<const ValueMap>();
  m.Fields = nullptr;
  EXPECT_EQ(EncodeDataMessage(m),
            R"({"modelId":"m","nodeId":"n","fields":null,"uid":"u1","time":1234,"inputMap":{}})");
}

}  // namespace
}  // namespace service::gateway
