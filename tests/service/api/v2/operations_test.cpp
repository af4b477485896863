// Every resource operation against its documented method, path, query, body
// and owning service: one row per operation, in direct mode, so that each row
// also proves which service's host the operation goes to.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/api/v2/client_fixture.h"

namespace service::api::v2::testing {
namespace {

struct OperationCase {
  std::string name;
  // The call returns just an Error. Operations that return a result, such as GetLatest and
  // DriverConfig, are reduced to theirs with error(), which tests false after a success.
  std::function<Error(Client&)> call;
  std::string method;
  // This is the path together with the query string, in escaped form as it goes over the wire.
  std::string target;
  // An empty string means that the request must carry no body, as for reads and deletes.
  std::string body;
  // This is the Host header with its port. In direct mode it names the service that owns the
  // operation.
  std::string host;
};

// The arguments are plain single letters that need no escaping, so a row shows nothing but the
// path layout. They differ from each other, so swapped arguments would be noticed:
// FindExtById("T", "I") must give /core/ext/T/I, not /core/ext/I/T.
TEST_F(ClientTest, EveryOperationReachesItsPathAndService) {
  // The rows capture query and data by reference, so both have to stay alive until the last call
  // has been made. Their keys differ, q here and d below, so a query sent in place of a body shows
  // up as a mismatch.
  const Value query = ValueMap{{"q", 1}};
  // As a body this is encoded to {"d":1}, the text that the rows with a write expect.
  const Body data = Value(ValueMap{{"d", 1}});
  // This is {"q":1} after form escaping: the braces become %7B and %7D, each quote %22 and the
  // colon %3A. PostLatest and PostQuery send the same JSON unescaped, as their body.
  const std::string q = "query=%7B%22q%22%3A1%7D";
  // clang-format off
  const std::vector<OperationCase> cases = {
      {"GetLatest", [&](Client& c) { return c.GetLatest(query).error(); }, "GET", "/core/data/latest?" + q, "", "core-service:9000"},
      {"PostLatest", [&](Client& c) { return c.PostLatest(query).error(); }, "POST", "/core/data/latest", "{\"q\":1}", "core-service:9000"},
      {"GetQuery", [&](Client& c) { return c.GetQuery(query).error(); }, "GET", "/core/data/query?" + q, "", "core-service:9000"},
      {"PostQuery", [&](Client& c) { return c.PostQuery(query).error(); }, "POST", "/core/data/query", "{\"q\":1}", "core-service:9000"},
      {"DriverConfig", [&](Client& c) { return c.DriverConfig("D", "S").error(); }, "GET", "/driver/driver/D/S/config", "", "driver-service:9000"},
      {"ChangeCommand", [&](Client& c) { return c.ChangeCommand("I", data, nullptr); }, "POST", "/driver/driver/I/command", "{\"d\":1}", "driver-service:9000"},
      {"FindExtQuery", [&](Client& c) { return c.FindExtQuery("T", query, nullptr); }, "GET", "/core/ext/T?query=%7B%22q%22%3A1%7D", "", "core-service:9000"},
      {"SaveExt", [&](Client& c) { return c.SaveExt("T", data, nullptr); }, "POST", "/core/ext/T", "{\"d\":1}", "core-service:9000"},
      {"SaveManyExt", [&](Client& c) { return c.SaveManyExt("T", data, nullptr); }, "POST", "/core/ext/T/many", "{\"d\":1}", "core-service:9000"},
      {"FindExtById", [&](Client& c) { return c.FindExtById("T", "I", nullptr); }, "GET", "/core/ext/T/I", "", "core-service:9000"},
      {"DelExtById", [&](Client& c) { return c.DelExtById("T", "I", nullptr); }, "DELETE", "/core/ext/T/I", "", "core-service:9000"},
      {"UpdateExtById", [&](Client& c) { return c.UpdateExtById("T", "I", data, nullptr); }, "PATCH", "/core/ext/T/I", "{\"d\":1}", "core-service:9000"},
      {"ReplaceExtById", [&](Client& c) { return c.ReplaceExtById("T", "I", data, nullptr); }, "PUT", "/core/ext/T/I", "{\"d\":1}", "core-service:9000"},
      {"FindEventQuery", [&](Client& c) { return c.FindEventQuery(query, nullptr); }, "GET", "/event/event?query=%7B%22q%22%3A1%7D", "", "event-service:9000"},
      {"FindEventById", [&](Client& c) { return c.FindEventById("I", nullptr); }, "GET", "/event/event/I", "", "event-service:9000"},
      {"SaveEvent", [&](Client& c) { return c.SaveEvent(data, nullptr); }, "POST", "/event/event", "{\"d\":1}", "event-service:9000"},
      {"DelEventById", [&](Client& c) { return c.DelEventById("I", nullptr); }, "DELETE", "/event/event/I", "", "event-service:9000"},
      {"UpdateEventById", [&](Client& c) { return c.UpdateEventById("I", data, nullptr); }, "PATCH", "/event/event/I", "{\"d\":1}", "event-service:9000"},
      {"ReplaceEventById", [&](Client& c) { return c.ReplaceEventById("I", data, nullptr); }, "PUT", "/event/event/I", "{\"d\":1}", "event-service:9000"},
      {"FindHandlerQuery", [&](Client& c) { return c.FindHandlerQuery(query, nullptr); }, "GET", "/event/eventHandler?query=%7B%22q%22%3A1%7D", "", "event-service:9000"},
      {"FindHandlerById", [&](Client& c) { return c.FindHandlerById("I", nullptr); }, "GET", "/event/eventHandler/I", "", "event-service:9000"},
      {"SaveHandler", [&](Client& c) { return c.SaveHandler(data, nullptr); }, "POST", "/event/eventHandler", "{\"d\":1}", "event-service:9000"},
      {"DelHandlerById", [&](Client& c) { return c.DelHandlerById("I", nullptr); }, "DELETE", "/event/eventHandler/I", "", "event-service:9000"},
      {"UpdateHandlerById", [&](Client& c) { return c.UpdateHandlerById("I", data, nullptr); }, "PATCH", "/event/eventHandler/I", "{\"d\":1}", "event-service:9000"},
      {"ReplaceHandlerById", [&](Client& c) { return c.ReplaceHandlerById("I", data, nullptr); }, "PUT", "/event/eventHandler/I", "{\"d\":1}", "event-service:9000"},
      {"FindModelQuery", [&](Client& c) { return c.FindModelQuery(query, nullptr); }, "GET", "/core/model?query=%7B%22q%22%3A1%7D", "", "core-service:9000"},
      {"FindModelById", [&](Client& c) { return c.FindModelById("I", nullptr); }, "GET", "/core/model/I", "", "core-service:9000"},
      {"SaveModel", [&](Client& c) { return c.SaveModel(data, nullptr); }, "POST", "/core/model", "{\"d\":1}", "core-service:9000"},
      {"DelModelById", [&](Client& c) { return c.DelModelById("I", nullptr); }, "DELETE", "/core/model/I", "", "core-service:9000"},
      {"UpdateModelById", [&](Client& c) { return c.UpdateModelById("I", data, nullptr); }, "PATCH", "/core/model/I", "{\"d\":1}", "core-service:9000"},
      {"ReplaceModelById", [&](Client& c) { return c.ReplaceModelById("I", data, nullptr); }, "PUT", "/core/model/I", "{\"d\":1}", "core-service:9000"},
      {"FindNodeQuery", [&](Client& c) { return c.FindNodeQuery(query, nullptr); }, "GET", "/core/node?query=%7B%22q%22%3A1%7D", "", "core-service:9000"},
      {"FindNodeById", [&](Client& c) { return c.FindNodeById("I", nullptr); }, "GET", "/core/node/I", "", "core-service:9000"},
      {"FindTagsById", [&](Client& c) { return c.FindTagsById("I", nullptr); }, "GET", "/core/node/tag/I", "", "core-service:9000"},
      {"SaveNode", [&](Client& c) { return c.SaveNode(data, nullptr); }, "POST", "/core/node", "{\"d\":1}", "core-service:9000"},
      {"DelNodeById", [&](Client& c) { return c.DelNodeById("I", nullptr); }, "DELETE", "/core/node/I", "", "core-service:9000"},
      {"UpdateNodeById", [&](Client& c) { return c.UpdateNodeById("I", data, nullptr); }, "PATCH", "/core/node/I", "{\"d\":1}", "core-service:9000"},
      {"ReplaceNodeById", [&](Client& c) { return c.ReplaceNodeById("I", data, nullptr); }, "PUT", "/core/node/I", "{\"d\":1}", "core-service:9000"},
      {"FindSettingQuery", [&](Client& c) { return c.FindSettingQuery(query, nullptr); }, "GET", "/core/setting?query=%7B%22q%22%3A1%7D", "", "core-service:9000"},
      {"FindSettingById", [&](Client& c) { return c.FindSettingById("I", nullptr); }, "GET", "/core/setting/I", "", "core-service:9000"},
      {"SaveSetting", [&](Client& c) { return c.SaveSetting(data, nullptr); }, "POST", "/core/setting", "{\"d\":1}", "core-service:9000"},
      {"DelSettingById", [&](Client& c) { return c.DelSettingById("I", nullptr); }, "DELETE", "/core/setting/I", "", "core-service:9000"},
      {"UpdateSettingById", [&](Client& c) { return c.UpdateSettingById("I", data, nullptr); }, "PATCH", "/core/setting/I", "{\"d\":1}", "core-service:9000"},
      {"ReplaceSettingById", [&](Client& c) { return c.ReplaceSettingById("I", data, nullptr); }, "PUT", "/core/setting/I", "{\"d\":1}", "core-service:9000"},
      {"FindTableQuery", [&](Client& c) { return c.FindTableQuery(query, nullptr); }, "GET", "/core/table?query=%7B%22q%22%3A1%7D", "", "core-service:9000"},
      {"FindTableById", [&](Client& c) { return c.FindTableById("I", nullptr); }, "GET", "/core/table/I", "", "core-service:9000"},
      {"SaveTable", [&](Client& c) { return c.SaveTable(data, nullptr); }, "POST", "/core/table", "{\"d\":1}", "core-service:9000"},
      {"DelTableById", [&](Client& c) { return c.DelTableById("I", nullptr); }, "DELETE", "/core/table/I", "", "core-service:9000"},
      {"UpdateTableById", [&](Client& c) { return c.UpdateTableById("I", data, nullptr); }, "PATCH", "/core/table/I", "{\"d\":1}", "core-service:9000"},
      {"ReplaceTableById", [&](Client& c) { return c.ReplaceTableById("I", data, nullptr); }, "PUT", "/core/table/I", "{\"d\":1}", "core-service:9000"},
      {"FindUserQuery", [&](Client& c) { return c.FindUserQuery(query, nullptr); }, "GET", "/core/user?query=%7B%22q%22%3A1%7D", "", "core-service:9000"},
      {"FindUserById", [&](Client& c) { return c.FindUserById("I", nullptr); }, "GET", "/core/user/I", "", "core-service:9000"},
      {"SaveUser", [&](Client& c) { return c.SaveUser(data, nullptr); }, "POST", "/core/user", "{\"d\":1}", "core-service:9000"},
      {"DelUserById", [&](Client& c) { return c.DelUserById("I", nullptr); }, "DELETE", "/core/user/I", "", "core-service:9000"},
      {"UpdateUserById", [&](Client& c) { return c.UpdateUserById("I", data, nullptr); }, "PATCH", "/core/user/I", "{\"d\":1}", "core-service:9000"},
      {"ReplaceUserById", [&](Client& c) { return c.ReplaceUserById("I", data, nullptr); }, "PUT", "/core/user/I", "{\"d\":1}", "core-service:9000"},
      {"FindWarnQuery", [&](Client& c) { return c.FindWarnQuery(true, query, nullptr); }, "GET", "/warning/warning?archive=true&query=%7B%22q%22%3A1%7D", "", "warning-service:9000"},
      {"FindWarnById", [&](Client& c) { return c.FindWarnById("I", true, nullptr); }, "GET", "/warning/warning/I?archive=true", "", "warning-service:9000"},
      {"SaveWarn", [&](Client& c) { return c.SaveWarn(data, true, nullptr); }, "POST", "/warning/warning?archive=true", "{\"d\":1}", "warning-service:9000"},
      {"DelWarnById", [&](Client& c) { return c.DelWarnById("I", true, nullptr); }, "DELETE", "/warning/warning/I?archive=true", "", "warning-service:9000"},
      {"UpdateWarnById", [&](Client& c) { return c.UpdateWarnById("I", true, data, nullptr); }, "PATCH", "/warning/warning/I?archive=true", "{\"d\":1}", "warning-service:9000"},
      {"ReplaceWarnById", [&](Client& c) { return c.ReplaceWarnById("I", true, data, nullptr); }, "PUT", "/warning/warning/I?archive=true", "{\"d\":1}", "warning-service:9000"},
      {"FindGatewayQuery", [&](Client& c) { return c.FindGatewayQuery(query, nullptr); }, "GET", "/gateway/gateway?query=%7B%22q%22%3A1%7D", "", "gateway-service:9000"},
      {"FindGatewayById", [&](Client& c) { return c.FindGatewayById("I", nullptr); }, "GET", "/gateway/gateway/I", "", "gateway-service:9000"},
      {"FindGatewayByType", [&](Client& c) { return c.FindGatewayByType("Y", nullptr); }, "GET", "/gateway/gateway/type/Y", "", "gateway-service:9000"},
      {"SaveGateway", [&](Client& c) { return c.SaveGateway(data, nullptr); }, "POST", "/gateway/gateway", "{\"d\":1}", "gateway-service:9000"},
      {"DelGatewayById", [&](Client& c) { return c.DelGatewayById("I", nullptr); }, "DELETE", "/gateway/gateway/I", "", "gateway-service:9000"},
      {"UpdateGatewayById", [&](Client& c) { return c.UpdateGatewayById("I", data, nullptr); }, "PATCH", "/gateway/gateway/I", "{\"d\":1}", "gateway-service:9000"},
      {"ReplaceGatewayById", [&](Client& c) { return c.ReplaceGatewayById("I", data, nullptr); }, "PUT", "/gateway/gateway/I", "{\"d\":1}", "gateway-service:9000"},
      {"FindLogQuery", [&](Client& c) { return c.FindLogQuery(query, nullptr); }, "GET", "/core/log?query=%7B%22q%22%3A1%7D", "", "core-service:9000"},
      {"FindLogById", [&](Client& c) { return c.FindLogById("I", nullptr); }, "GET", "/core/log/I", "", "core-service:9000"},
      {"SaveLog", [&](Client& c) { return c.SaveLog(data, nullptr); }, "POST", "/core/log", "{\"d\":1}", "core-service:9000"},
      {"DelLogById", [&](Client& c) { return c.DelLogById("I", nullptr); }, "DELETE", "/core/log/I", "", "core-service:9000"},
      {"UpdateLogById", [&](Client& c) { return c.UpdateLogById("I", data, nullptr); }, "PATCH", "/core/log/I", "{\"d\":1}", "core-service:9000"},
      {"ReplaceLogById", [&](Client& c) { return c.ReplaceLogById("I", data, nullptr); }, "PUT", "/core/log/I", "{\"d\":1}", "core-service:9000"},
  };
  // clang-format on
  ASSERT_EQ(cases.size(), 75u);

  // One responder serves all rows and decides by path, because the replies are really decoded and
  // a form that does not fit would fail the row before its request is compared.
  platform_.SetResponder([](const SeenRequest& r) {
    // A JSON object suits every reply form, the lists of data points aside.
    bool list = r.target.starts_with("/core/data/latest");
    // The prefix matches both forms of the latest-values operation: the GET, whose target goes on
    // with ?query=, and the POST, whose target ends there. Both decode a list, so an object would
    // be an error. GetQuery and PostQuery accept {} as a record without results, and DriverConfig
    // takes the body as raw bytes, for which status 200 is what matters.
    return CannedReply{200, "application/json", list ? "[]" : "{}"};
  });
  auto client = DirectClient();
  // The set drops repeated names, so its size can be compared with the number of rows at the end.
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    names.insert(c.name);
    // Dropping the requests of the previous row makes index 0 below belong to this one.
    platform_.Clear();
    Error err = c.call(*client);
    // A failure here ends the whole test, so later rows are not tried. The comparisons further
    // down use EXPECT and report every field that differs.
    ASSERT_FALSE(err) << err.text();
    auto seen = platform_.Requests();
    // Exactly one request also means that no token was fetched and nothing was sent twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    // The comparison is exact, so the order of parameters counts: in the warning rows archive
    // comes before query.
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    // The connection itself cannot tell the services apart, as they share one port. The Host
    // header can, because the redirect leaves it alone: an event operation still says
    // event-service:9000.
    EXPECT_EQ(seen[0].host, c.host);
  }
  // Together with the row count above, this shows that no operation is listed twice under one
  // name, for instance after a row was copied and only its call changed.
  EXPECT_EQ(names.size(), 75u);
}

// The three calls belong to the event, warning and driver services, which have three different
// hosts in direct mode and must share one here. DriverConfig is not among them: it goes to the
// same host in this mode but carries no token.
TEST_F(ClientTest, InApiGatewayModeEveryOperationGoesToTheGatewayWithTheToken) {
  // An empty object suits all three calls, none of which passes a target. The token defaults to
  // tk-1 with a lifetime of an hour, so the three calls can share it.
  Serve({200, "application/json", "{}"});
  auto client = GatewayClient();
  const std::string gateway = "127.0.0.1:" + std::to_string(platform_.port());
  // An empty map is a valid query and is sent as {}.
  ASSERT_FALSE(client->FindEventQuery(ValueMap{}, nullptr));
  ASSERT_FALSE(client->FindWarnById("w", false, nullptr));
  // The target argument is left out here and defaults to none.
  ASSERT_FALSE(client->ChangeCommand("d", Value(ValueMap{})));
  // The first call also triggers the token exchange. Leaving that out matters here, since it
  // carries no Authorization header and would fail the check below.
  auto seen = platform_.ResourceRequests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.host, gateway);
    // Presence is asserted first because reading a missing header would dereference a null
    // pointer.
    ASSERT_NE(r.Header("Authorization"), nullptr);
    // The value is the bare token, without a scheme word such as Bearer in front.
    EXPECT_EQ(*r.Header("Authorization"), "tk-1");
  }
}

}  // namespace
}  // namespace service::api::v2::testing
