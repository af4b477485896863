// Gateway records from an XML reply of the platform.
#include "srv/gateway_xml.h"

#include <gtest/gtest.h>

namespace srv {
namespace {

using service::api::v2::ParseXml;

TEST(GatewayXml, RootIsOneMoreRecordWithFieldsByTheirExactName) {
  auto root = ParseXml(R"(<Gateway><ID>g1</ID><Name>gw</Name><id>ignored</id><Settings>
      <Url>http://h/x</Url><Method>PUT</Method><Interval> 5 </Interval><Timeout>-1</Timeout>
      <Headers><Name>X-A</Name><Value>1</Value></Headers><Headers><Name>X-B</Name></Headers>
      <Params><Name>q</Name><Value>v</Value></Params><Template>{{.}}</Template>
      <MessageType>realData</MessageType><Node><ID>n1</ID><Uid>u1</Uid><Name>pump</Name></Node>
      <Node><ID>n2</ID><Uid>u2</Uid></Node></Settings></Gateway>)");
  ASSERT_TRUE(root.ok()) << root.error().text();
  std::vector<model::Gateway> list(1);  // appended after what is there
  ASSERT_FALSE(AppendGatewayXml(*root, list));
  ASSERT_EQ(list.size(), 2u);
  // Index 0 is the blank record that was there beforehand, so the parsed one must be at index 1.
  const model::Gateway& g = list[1];
  EXPECT_EQ(g.ID, "g1");
  EXPECT_EQ(g.Name, "gw");
  const model::Settings& s = g.Settings;
  EXPECT_EQ(s.Url, "http://h/x");
  EXPECT_EQ(s.Method, "PUT");
  // The element holds " 5 ", so surrounding spaces are trimmed before the number is parsed.
  EXPECT_EQ(s.Interval, 5);
  EXPECT_EQ(s.Timeout, -1);
  // Each repeated Headers element adds one entry instead of replacing the one before.
  ASSERT_EQ(s.Headers.size(), 2u);
  EXPECT_EQ(s.Headers[0].Name, "X-A");
  EXPECT_EQ(s.Headers[0].Value, "1");
  // The second header has no Value element, which leaves an empty string and is no error.
  EXPECT_EQ(s.Headers[1].Value, "");
  ASSERT_EQ(s.Params.size(), 1u);
  EXPECT_EQ(s.Template, "{{.}}");
  EXPECT_EQ(s.MessageType, "realData");
  ASSERT_EQ(s.Node.size(), 2u);
  EXPECT_EQ(s.Node[0].Uid, "u1");
  EXPECT_EQ(s.Node[1].ID, "n2");
}

// A record joins the list only after all its fields have parsed. The error therefore leaves the
// list as it was, with no half-filled entry.
TEST(GatewayXml, IntegerThatDoesNotParseFailsTheRecord) {
  auto root = ParseXml("<Gateway><Settings><Interval>2.5</Interval></Settings></Gateway>");
  ASSERT_TRUE(root.ok());
  std::vector<model::Gateway> list;
  service::Error err = AppendGatewayXml(*root, list);
  // The wording is that of Go's strconv package, quotes included, and is compared in full.
  EXPECT_EQ(err.text(), "strconv.ParseInt: parsing \"2.5\": invalid syntax");
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace srv
