// The InfluxDB clients against Debian's influxd: a point written over UDP is
// read back over HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "service/db/influx/http_client.h"
#include "service/db/influx/udp_client.h"
#include "service/db/testenv.h"
#include "service/json/json.h"

namespace service::db::influx {
namespace {

// The values column of the first series of a query, as JSON text.
std::string Values(HttpClient& client, const std::string& db, const std::string& query) {
  auto r = client.Query(db, query);
  if (!r) return "error: " + r.error().text();
  const Value* results = r->find("results");
  if (!results || results->as_list().empty()) return "";
  const Value* series = results->as_list()[0].find("series");
  if (!series) return "";
  return json::Encode(*series->as_list()[0].find("values"));
}

TEST(InfluxServer, PointWrittenOverUdpIsReadBackOverHttp) {
  REQUIRE_INFLUX(server);
  auto http = HttpClient::New("http://" + server.host + ":" + std::to_string(server.port), "admin", "unused");
  ASSERT_TRUE(http.ok());
  auto version = (*http)->Ping();
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_FALSE(version->empty());

  auto udp = UdpClient::New(server.host, server.udp_port);
  ASSERT_TRUE(udp.ok()) << udp.error().text();
  const std::string measurement = dbenv::Unique("udp_");
  ASSERT_FALSE((*udp)->Write({Point{measurement, {{"uid", "n1"}}, {{"value", 21.5}}, 1700000000000000000}}));
  const std::string query = "SELECT uid, value FROM " + measurement;
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {  // the listener flushes every 100 ms
    got = Values(**http, server.db, query);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, R"([["2023-11-14T22:13:20Z","n1",21.5]])");
  EXPECT_FALSE((*udp)->Close());

  // Over HTTP as well, and a failed statement is an error.
  const std::string over_http = dbenv::Unique("http_");
  ASSERT_FALSE((*http)->Write(server.db, {Point{over_http, {}, {{"n", int64_t{7}}}, 1700000000000000000}}));
  EXPECT_EQ(Values(**http, server.db, "SELECT n FROM " + over_http), R"([["2023-11-14T22:13:20Z",7]])");
  auto missing = (*http)->Query("no_such_db", "SELECT * FROM x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "database not found: no_such_db");
}

}  // namespace
}  // namespace service::db::influx
