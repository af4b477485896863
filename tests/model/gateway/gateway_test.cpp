#include <gtest/gtest.h>

#include "model/gateway/gateway.h"

namespace model {
namespace {

constexpr const char* kPlatformList = R"([
  {"id":"g1","name":"first","type":"httpClient","settings":{
    "url":"http://h/p","method":"PUT","interval":5,"timeout":-1,
    "headers":[{"name":"X-A","value":"1"},{"name":"x-a","value":"2"}],
    "params":[{"name":"q","value":"v w"}],
    "template":"{{.}}","messageType":"realData",
    "node":[{"id":"n1","uid":"u1","name":"pump","device":{"driver":"d","tags":[]}},{"id":"n2","uid":"u2"}]}},
  {"ID":"g2","Name":"second","settings":{"URL":"http://x","Node":null,"unknown":[1,2]}}
])";

TEST(GatewayCodec, DecodesThePlatformsList) {
  auto list = DecodeGateways(kPlatformList);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Gateway& g = (*list)[0];
  EXPECT_EQ(g.ID, "g1");
  EXPECT_EQ(g.Type, "httpClient");
  EXPECT_EQ(g.Settings.Method, "PUT");
  EXPECT_EQ(g.Settings.Interval, 5);
  EXPECT_EQ(g.Settings.Timeout, -1);
  ASSERT_EQ(g.Settings.Headers.size(), 2u);
  EXPECT_EQ(g.Settings.Headers[1].Name, "x-a");
  EXPECT_EQ(g.Settings.Params[0].Value, "v w");
  EXPECT_EQ(g.Settings.MessageType, "realData");
  ASSERT_EQ(g.Settings.Node.size(), 2u);
  EXPECT_EQ(g.Settings.Node[1].Uid, "u2");

  // Omitted method, timeout and mode stay empty: POST, 30 seconds, batches.
  const Gateway& h = (*list)[1];
  EXPECT_EQ(h.ID, "g2");
  EXPECT_EQ(h.Settings.Url, "http://x");
  EXPECT_EQ(h.Settings.Method, "");
  EXPECT_EQ(h.Settings.Timeout, 0);
  EXPECT_EQ(h.Settings.MessageType, "");
  EXPECT_TRUE(h.Settings.Node.empty());
}

TEST(GatewayCodec, AWrongKindAnywhereFailsTheWholeList) {
  struct Case {
    std::string in;
    const char* field;
  };
  const Case cases[] = {
      {R"([{"settings":{"interval":2.5}}])", "[0].settings.interval"},
      {R"([{},{"settings":{"timeout":"30"}}])", "[1].settings.timeout"},
      {R"([{"settings":{"headers":{"name":"a"}}}])", "[0].settings.headers"},
      {R"([{"settings":{"params":[{"name":1}]}}])", "[0].settings.params[0].name"},
      {R"([{"settings":{"node":[{"uid":5}]}}])", "[0].settings.node[0].uid"},
      {R"([{"settings":[]}])", "[0].settings"},
      {R"({"id":"g"})", ""},
  };
  for (const auto& c : cases) {
    service::json::DecodeError detail;
    auto list = DecodeGateways(c.in, &detail);
    ASSERT_FALSE(list.ok()) << "accepted " << c.in;
    EXPECT_EQ(detail.field, c.field) << c.in;
    EXPECT_NE(list.error().text().find(c.field), std::string::npos) << list.error().text();
  }
  // Members of a node that nothing reads do not fail the list.
  EXPECT_TRUE(DecodeGateways(R"([{"settings":{"node":[{"uid":"u","offlined":"yes","parent":7}]}}])").ok());
}

TEST(GatewayCodec, SingleRecordEncodesInMemberOrder) {
  auto g = DecodeGateway(
      R"({"name":"n<1>","settings":{"url":"http://h","headers":[{"name":"A","value":"b"}],"node":[{"id":"1","uid":"u"}]}})");
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(EncodeGateway(*g),
            R"({"id":"","name":"n\u003c1\u003e","type":"","settings":{"url":"http://h","method":"",)"
            R"("interval":0,"timeout":0,"headers":[{"name":"A","value":"b"}],"params":[],"template":"",)"
            R"("messageType":"","node":[{"id":"1","uid":"u","name":null,"model":null,"computed":null,)"
            R"("device":null,"department":null,"parent":null,"child":null,"warning":null,"offlined":null,)"
            R"("timeoutTime":null,"connectTime":null,"createTime":null,"status":null,"type":null,"custom":null}]}})");
  EXPECT_FALSE(DecodeGateway("[]").ok());
}

TEST(GatewayCodec, LogFormPrintsEveryRecordWithFieldNames) {
  Gateway g;
  g.ID = "1";
  g.Name = "gw";
  g.Type = "httpClient";
  g.Settings.Url = "http://h";
  g.Settings.Interval = 5;
  g.Settings.Headers = {{"A", "b"}};
  service::model::Node n;
  n.ID = "n1";
  n.Uid = "u1";
  g.Settings.Node = {n};
  EXPECT_EQ(FormatGo(std::vector<Gateway>{g}),
            "[{ID:1 Name:gw Type:httpClient Settings:{Url:http://h Method: Interval:5 Timeout:0 "
            "Headers:[{Name:A Value:b}] Params:[] Template: MessageType: Node:[{ID:n1 Uid:u1 Name:<nil> "
            "Model:<nil> Computed:<nil> Device:<nil> Department:<nil> Parent:<nil> Child:<nil> "
            "Warning:<nil> Offined:<nil> TimeoutTime:<nil> ConnectTime:<nil> CreateTime:<nil> "
            "Status:<nil> Type:<nil> Custom:<nil>}]}}]");
  EXPECT_EQ(FormatGo(std::vector<Gateway>{}), "[]");
}

}  // namespace
}  // namespace model
