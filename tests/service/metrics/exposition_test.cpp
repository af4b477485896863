// The figures as served: Prometheus text a scraper parses, and the status
// JSON the page reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "service/json/json.h"
#include "service/metrics/exposition.h"
#include "service/metrics/status_page.h"

namespace service::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed start makes the expected times exact: a success at kT0 + 1s has to appear as 1700000001.
const SystemClock::time_point kT0{std::chrono::seconds(1'700'000'000)};

// Two gateways with every kind of outcome; the second's name needs escaping.
std::vector<GatewaySnapshot> Sample() {
  GatewayFigures a, b;
  a.Describe("7", "realData", "http://bob:xxxxx@h/p", 3);
  // Four outcomes one second apart: two successes, a 503 and a transport error. Together they took
  // 0.002 + 0.04 + 3 + 20 = 23.042 seconds, the histogram sum checked below.
  a.RecordReply(200, 2ms, kT0);
  a.RecordReply(200, 40ms, kT0 + 1s);
  a.RecordReply(503, 3s, kT0 + 2s);
  a.RecordTransportError("refused", 20s, kT0 + 3s);
  // Gets no outcome at all, so its series have to appear with the value 0.
  b.Describe("8", "", "https://h/", 1);
  std::vector<GatewaySnapshot> out = {a.Snapshot(kT0 + 3s), b.Snapshot(kT0 + 3s)};
  // These fields are filled in on the snapshot itself; the calls on GatewayFigures above supply
  // only the description and the send outcomes.
  out[0].name = "line-1";
  out[0].accepted = 9;
  out[0].dropped = 4;
  out[0].renderErrors = 1;
  out[1].name = "quote\" back\\ nl\n";
  return out;
}

// The values are positional, so reordering the fields of ProcessSnapshot would change which figure
// each number fills.
const ProcessSnapshot kProcess{100, 2, 3, 1, 2, 5};

// The sample with its first gateway delivering through a spool; the second
// has figures in its spool struct but no spool, and must show none of them.
std::vector<GatewaySnapshot> SpooledSample() {
  auto out = Sample();
  out[0].spool = {.on = true, .payloads = 12, .bytes = 3'500'000, .oldestAgeSeconds = 93.5,
                  .retries = 7, .deadLetters = 2, .drops = 4, .unspooled = 1};
  out[1].spool = {.on = false, .payloads = 5, .retries = 3};
  return out;
}

// "name{labels} value" lines of the exposition, by the text before the value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space. Label values may contain spaces themselves, as the second
    // gateway's name does, so splitting at the first one would cut the labels apart.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(PrometheusText, EveryFigureAsAScraperReadsIt) {
  const std::string text = PrometheusText(Sample(), kProcess);
  const auto s = Samples(text);
  // The labels both gateway kinds of series share. In the expected text cause stands before them
  // and le after them, and the lookup compares the whole series as text, so label order matters.
  const std::string a = R"(id="7",mode="realData",name="line-1")";
  // Buckets are cumulative: 2 ms fits under 0.0025, 40 ms brings 0.05 to 2, 3 s brings 10 to 3,
  // and the 20 s transport error is counted only in +Inf, giving 4. The last success stays at kT0
  // + 1s because the later failures do not move it.
  const std::map<std::string, std::string> want = {
      {"gateway_messages_accepted_total{" + a + "}", "9"},
      {"gateway_messages_dropped_total{" + a + "}", "4"},
      {"gateway_render_errors_total{" + a + "}", "1"},
      {"gateway_payloads_sent_total{" + a + "}", "2"},
      {"gateway_send_failures_total{cause=\"transport\"," + a + "}", "1"},
      {"gateway_send_failures_total{cause=\"5xx\"," + a + "}", "1"},
      {"gateway_send_failures_total{cause=\"4xx\"," + a + "}", "0"},
      {"gateway_send_duration_seconds_bucket{" + a + ",le=\"0.0025\"}", "1"},
      {"gateway_send_duration_seconds_bucket{" + a + ",le=\"0.05\"}", "2"},
      {"gateway_send_duration_seconds_bucket{" + a + ",le=\"10\"}", "3"},
      {"gateway_send_duration_seconds_bucket{" + a + ",le=\"+Inf\"}", "4"},
      {"gateway_send_duration_seconds_count{" + a + "}", "4"},
      {"gateway_last_success_timestamp_seconds{" + a + "}", "1700000001"},
      {"bus_messages_received_total", "100"},
      {"bus_messages_undecodable_total", "2"},
      {"gateway_builds_total", "3"},
      {"gateway_build_failures_total", "1"},
      {"gateway_reloads_total", "2"},
      {"gateway_subscribed_nodes", "5"},
  };
  for (const auto& [key, value] : want) {
    auto it = s.find(key);
    // Stops the test before the iterator is used, and prints the whole exposition to show what was
    // written instead.
    ASSERT_NE(it, s.end()) << key << "\n" << text;
    EXPECT_EQ(it->second, value) << key;
  }
  // Compared as a number with a tolerance, because a sum of fractions need not print as exactly
  // 23.042.
  EXPECT_NEAR(std::stod(s.at("gateway_send_duration_seconds_sum{" + a + "}")), 23.042, 1e-9);
  EXPECT_THAT(text, HasSubstr("# TYPE gateway_send_duration_seconds histogram\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE gateway_subscribed_nodes gauge\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE gateway_payloads_sent_total counter\n"));
}

TEST(PrometheusText, LabelValuesAreEscapedSoALineStaysOneSample) {
  const std::string text = PrometheusText(Sample(), kProcess);
  // In this raw string \n is a backslash and an n, which is what the real line break in the name
  // has to become.
  EXPECT_THAT(text, HasSubstr(R"(gateway_payloads_sent_total{id="8",mode="",name="quote\" back\\ nl\n"} 0)"));
  // A raw line break in a name would start a line a scraper rejects.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.empty() || line[0] == '#' || line.find(' ') != std::string::npos) << line;
  }
}

TEST(PrometheusText, NoGatewaysStillServesTheProcessFigures) {
  // A missing series makes at() throw, which fails the test as well.
  const auto s = Samples(PrometheusText({}, kProcess));
  EXPECT_EQ(s.at("bus_messages_received_total"), "100");
  EXPECT_EQ(s.count("gateway_payloads_sent_total"), 0u);
}

TEST(PrometheusText, SpoolFamiliesForTheSpooledGatewaysOnly) {
  // Runs once as the only replica and once as replica 1 of 2; the spool figures have to be the
  // same, and only the second run adds a replica label.
  for (const Replica r : {Replica{0, 1}, Replica{1, 2}}) {
    const std::string text = PrometheusText(SpooledSample(), kProcess, r);
    const auto s = Samples(text);
    const std::string replica = r.replicas > 1 ? ",replica=\"1\"" : "";
    const std::string a = R"(id="7",mode="realData",name="line-1")" + replica;
    // Maps each family to its type and value. Current amounts such as payloads and dead letters
    // are gauges, while running totals such as retries and drops are counters.
    const std::map<std::string, std::pair<std::string, std::string>> want = {
        {"gateway_spool_payloads", {"gauge", "12"}},
        {"gateway_spool_bytes", {"gauge", "3500000"}},
        {"gateway_spool_oldest_age_seconds", {"gauge", "93.5"}},
        {"gateway_dead_letters", {"gauge", "2"}},
        {"gateway_send_retries_total", {"counter", "7"}},
        {"gateway_spool_drops_total", {"counter", "4"}},
        {"gateway_unspooled_total", {"counter", "1"}},
    };
    for (const auto& [family, typeAndValue] : want) {
      EXPECT_THAT(text, HasSubstr("# TYPE " + family + " " + typeAndValue.first + "\n")) << family;
      const auto it = s.find(family + "{" + a + "}");
      ASSERT_NE(it, s.end()) << family << "\n" << text;
      EXPECT_EQ(it->second, typeAndValue.second) << family;
      // One series per family: the gateway without a spool has none.
      EXPECT_EQ(std::count_if(s.begin(), s.end(), [&](const auto& kv) {
                  // A prefix test: rfind from position 0 can match only at the start. The brace
                  // keeps a family whose name merely begins with this one from being counted.
                  return kv.first.rfind(family + "{", 0) == 0;
                }), 1) << family;
    }
  }
  // Without a spooled gateway there is no spool family at all, whatever the
  // spool struct holds: drop mode's text is unchanged.
  auto unspooled = SpooledSample();
  // Now neither gateway has a spool, though both structs still hold figures. The text has to equal
  // that of Sample(), which never set them.
  unspooled[0].spool.on = false;
  EXPECT_EQ(PrometheusText(unspooled, kProcess), PrometheusText(Sample(), kProcess));
  for (const char* family : {"spool", "dead_letters", "retries", "unspooled"}) {
    EXPECT_THAT(PrometheusText(unspooled, kProcess), Not(HasSubstr(family))) << family;
  }
}

// Several replicas scraped together: every series names its replica; one
// replica's exposition is the same as before replicas existed.
TEST(PrometheusText, ReplicaLabelOnEverySeriesOnlyWhenShared) {
  // Leaving the replica out has to mean the same as replica 0 of 1.
  EXPECT_EQ(PrometheusText(Sample(), kProcess), PrometheusText(Sample(), kProcess, {0, 1}));
  EXPECT_THAT(PrometheusText(Sample(), kProcess), Not(HasSubstr("replica=")));
  const auto s = Samples(PrometheusText(Sample(), kProcess, {2, 3}));
  // Process figures carry no labels otherwise, so here the replica label has to bring its own
  // braces.
  EXPECT_EQ(s.at("bus_messages_received_total{replica=\"2\"}"), "100");
  EXPECT_EQ(s.at("gateway_payloads_sent_total{id=\"7\",mode=\"realData\",name=\"line-1\",replica=\"2\"}"),
            "2");
  for (const auto& [series, value] : s) EXPECT_THAT(series, HasSubstr("replica=\"2\"")) << series;
}

TEST(StatusJson, ShowsTheReplica) {
  // Unlike the Prometheus label, the cluster part is expected even with a single replica.
  for (const Replica r : {Replica{0, 1}, Replica{2, 3}}) {
    auto parsed = json::Parse(StatusJson({}, kProcess, kT0, r));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("cluster")->find("index")->as_number(), r.index);
    EXPECT_EQ(parsed->find("cluster")->find("replicas")->as_number(), r.replicas);
  }
}

TEST(StatusJson, HoldsWhatThePageShows) {
  auto parsed = json::Parse(StatusJson(Sample(), kProcess, kT0 + 3s));
  ASSERT_TRUE(parsed);
  const Value& v = *parsed;
  // The time comes from the argument, in seconds, and not from the clock.
  EXPECT_EQ(v.find("time")->as_number(), 1'700'000'003.0);
  EXPECT_EQ(v.find("process")->find("busUndecodable")->as_number(), 2);
  EXPECT_EQ(v.find("process")->find("subscribedNodes")->as_number(), 5);
  const auto& gws = v.find("gateways")->as_list();
  ASSERT_EQ(gws.size(), 2u);
  const Value& g = gws[0];
  // The 503 and the transport error make the two failures. The transport error came last but has
  // no HTTP status, so lastStatus remains 503, while lastError below does come from it.
  const std::map<std::string, double> numbers = {
      {"nodes", 3}, {"accepted", 9}, {"dropped", 4}, {"renderErrors", 1}, {"sent", 2},
      {"failed", 2}, {"lastStatus", 503}, {"lastSuccess", 1'700'000'001}};
  for (const auto& [key, want] : numbers) EXPECT_EQ(g.find(key)->as_number(), want) << key;
  EXPECT_EQ(g.find("url")->as_string(), "http://bob:xxxxx@h/p");
  EXPECT_EQ(g.find("lastError")->as_string(), "refused");
  EXPECT_EQ(g.find("failures")->find("transport")->as_number(), 1);
  EXPECT_EQ(g.find("failures")->find("5xx")->as_number(), 1);
  const Value& spark = *g.find("spark");
  EXPECT_EQ(spark.find("step")->as_number(), 10);
  // The snapshot at kT0 + 3s falls in the 10-second slot that starts at 1,700,000,000. The first
  // slot starts 590 seconds, or 59 steps, before that one.
  EXPECT_EQ(spark.find("start")->as_number(), 1'700'000'000.0 - 590);
  ASSERT_EQ(spark.find("sends")->as_list().size(), kSparkSlots);
  // All four outcomes lie within three seconds and so share the newest slot: two sends here and
  // two failures in the next check.
  EXPECT_EQ(spark.find("sends")->as_list().back().as_number(), 2);
  EXPECT_EQ(spark.find("failures")->as_list().back().as_number(), 2);
  // Parsing undoes the JSON escaping, so the name has to come back exactly as it was set, line
  // break included.
  EXPECT_EQ(gws[1].find("name")->as_string(), "quote\" back\\ nl\n");
}

TEST(StatusJson, SpoolFiguresOnlyForSpooledGateways) {
  auto parsed = json::Parse(StatusJson(SpooledSample(), kProcess, kT0 + 3s));
  ASSERT_TRUE(parsed);
  const auto& gws = parsed->find("gateways")->as_list();
  ASSERT_EQ(gws.size(), 2u);
  const Value* spool = gws[0].find("spool");
  // find gives null for a missing key, so the pointer is tested before it is used.
  ASSERT_TRUE(spool && spool->is_map());
  const std::map<std::string, double> want = {
      {"payloads", 12}, {"bytes", 3'500'000}, {"oldestAgeSeconds", 93.5}, {"retries", 7},
      {"deadLetters", 2}, {"drops", 4},        {"unspooled", 1}};
  // The loop below finds only missing or wrong keys; comparing the sizes also catches an extra
  // one.
  EXPECT_EQ(spool->as_map().size(), want.size());
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(spool->find(key)) << key;
    EXPECT_EQ(spool->find(key)->as_number(), value) << key;
  }
  // The key has to be absent, not filled with zeros, even though the struct of this gateway holds
  // 5 payloads and 3 retries.
  EXPECT_EQ(gws[1].find("spool"), nullptr);
}

TEST(StatusPage, IsSelfContainedAndPollsItsJson) {
  const std::string page(StatusPage());
  // A relative address works under whatever path the page is served from, and location.search
  // passes the page's own query string on to the JSON request.
  EXPECT_THAT(page, HasSubstr("fetch(\"status.json\" + location.search"));
  EXPECT_THAT(page, HasSubstr("setTimeout(poll, 2000)"));
  // The ways a page could pull in or point to something else. The check is plain text search, so
  // even a src= or href= to the same server fails it.
  for (const char* outside : {"src=", "href=", "@import", "url(", "//cdn", "https://"}) {
    EXPECT_THAT(page, Not(HasSubstr(outside))) << outside;
  }
  // Text from outside is set as text, never parsed as markup.
  EXPECT_THAT(page, Not(HasSubstr("innerHTML")));
}

}  // namespace
}  // namespace service::metrics
