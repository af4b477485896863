/*
 * Checks that floats and records print as Go's fmt package prints them: records as {Name:value},
 * lists in brackets and maps as map[key:value] with sorted keys. AppendGoFloat writes a number
 * into a string, and FormatGo returns the text of a whole message, list or node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/model/codec.h"
#include "service/model/go_format.h"

namespace service::model {
namespace {

TEST(GoFormat, FloatsTakeTheDefaultVerbForm) {
  // The decimal exponent decides the form: 999999.9 stays plain and 1e6 becomes 1e+06, while
  // 0.0001 stays plain and 1e-5 becomes 1e-05. Exponents have at least two digits.
  const std::pair<double, const char*> cases[] = {
      {21.5, "21.5"},     {3, "3"},           {0, "0"},           {-0.0, "-0"},
      {100, "100"},       {123456, "123456"}, {999999.9, "999999.9"},
      {1e6, "1e+06"},     {1.5e6, "1.5e+06"}, {1234567, "1.234567e+06"},
      {12345678.9, "1.23456789e+07"},         {1e20, "1e+20"},    {1e21, "1e+21"},
      {1e100, "1e+100"},  {0.0001, "0.0001"}, {0.000123, "0.000123"},
      {1e-5, "1e-05"},    {1.5e-7, "1.5e-07"}, {1e-100, "1e-100"}, {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendGoFloat(out, in);
    EXPECT_EQ(out, want) << "for " << in;
  }
}

TEST(GoFormat, RecordsPrintFieldNamesAndDefaultValueForms) {
  auto m = DecodeDataMessage(
      R"({"modelId":"m","nodeId":"n","fields":{"t1":21.5,"b":"x y","a":null,"c":[1,"s",true],"d":{"z":1e6}},"uid":"u","time":1234})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(FormatGo(*m),
            "{ModelID:m NodeID:n Fields:map[a:<nil> b:x y c:[1 s true] d:map[z:1e+06] t1:21.5] Uid:u "
            "Time:1234 InputMap:map[]}");

  DataMessage empty;
  // Fields stays a null pointer while InputMap points to an empty map; both print as map[], though
  // the JSON form tells them apart as null and {}.
  empty.InputMap = std::make_shared<const ValueMap>();
  EXPECT_EQ(FormatGo(empty), "{ModelID: NodeID: Fields:map[] Uid: Time:0 InputMap:map[]}");

  EXPECT_EQ(FormatGo(RealTimeDataList{{"t1", "u1", 1234, Value(21.5)}, {"t2", "u1", 5, Value()}}),
            "[{TagId:t1 Uid:u1 Time:1234 Value:21.5} {TagId:t2 Uid:u1 Time:5 Value:<nil>}]");
  EXPECT_EQ(FormatGo(RealTimeDataList{}), "[]");

  auto n = DecodeNode(R"({"id":"1","uid":"u","name":"p","department":["a","b"],"offlined":true})");
  ASSERT_TRUE(n.ok());
  // Labels are compared letter for letter, Offined included, and untyped members absent from the
  // input print as <nil>.
  EXPECT_EQ(FormatGo(*n),
            "{ID:1 Uid:u Name:p Model:<nil> Computed:<nil> Device:<nil> Department:[a b] Parent:<nil> "
            "Child:<nil> Warning:<nil> Offined:true TimeoutTime:<nil> ConnectTime:<nil> CreateTime:<nil> "
            "Status:<nil> Type:<nil> Custom:<nil>}");
}

}  // namespace
}  // namespace service::model
