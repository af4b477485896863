/*
 * Runs the HTTP client driver in one process: gateway records fetched from a fake platform become
 * pipelines, messages published on a fake bus pass through them, and the resulting requests are
 * recorded or sent to a loopback server. Fixture wires these parts together and registers the
 * driver's routes, so reload, status and debug calls pass through the server's request handling.
 * The driver builds and sends in the background, so tests wait on counts of fetches, builds or
 * requests before they check results. Each fake guards its state with a mutex for the same reason.
 */
#include "srv/httpclient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "service/logger/logger.h"
#include "service/restful-api/error_handler.h"
#include "srv/keepalive_server.h"

namespace srv {
namespace {

using namespace std::chrono_literals;
namespace http = service::http;
using service::Error;

// The platform's gateway service: the records (or a failure) on every fetch.
class Platform : public service::api::v2::Transport {
 public:
  // Holds for each fetch from now on, so a test changes the records here and then triggers a
  // reload.
  void Reply(long status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  service::Result<service::api::v2::HttpReply> Send(const service::api::v2::HttpRequest&) override {
    std::lock_guard lock(mu_);
    // Counted before the reply goes back. A waiter can therefore wake while the driver has yet to
    // process this fetch.
    ++fetches_;
    cv_.notify_all();
    return service::api::v2::HttpReply{status_, "application/json", body_};
  }
  void WaitFetches(int n) {
    std::unique_lock lock(mu_);
    // The predicate makes this return at once if the count was already reached. There is no time
    // limit, so a driver that stops fetching hangs the test.
    cv_.wait(lock, [&] { return fetches_ >= n; });
  }
  int fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long status_ = 200;
  std::string body_ = "[]";
  int fetches_ = 0;
};

// The bus side: remembers the uids of each build and lets the test publish.
class Bus : public service::gateway::NodeSubscriber {
 public:
  Error Subscribe(const service::Context&, const std::vector<std::string>& uids,
                  service::gateway::PublishFunc publish) override {
    std::lock_guard lock(mu_);
    builds_.push_back(uids);
    // Only the newest function is kept, so Publish reaches the latest build and not one that a
    // reload has ended.
    publish_ = std::move(publish);
    return Error();
  }
  void WaitCancellations() override {}
  // Call this only after a build has subscribed, which waiting for a build ensures.
  void Publish(const service::model::DataMessage& m) {
    service::gateway::PublishFunc publish;
    {
      // Copied under the lock but called outside it, so a delivery never holds up Subscribe or
      // builds().
      std::lock_guard lock(mu_);
      publish = publish_;
    }
    publish(m);
  }
  std::vector<std::vector<std::string>> builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> builds_;
  service::gateway::PublishFunc publish_;
};

// The endpoints: records every request the senders make.
class Endpoints {
 public:
  SendFunc Func() {
    return [this](const HttpRequest& r) -> service::Result<HttpReply> {
      std::lock_guard lock(mu_);
      // Recorded before the outcome is chosen, so a send that is made to fail counts for WaitFor
      // as well.
      sent_.push_back(r);
      cv_.notify_all();
      if (fail_) return Error("connection refused");
      return HttpReply{status_, body_};
    };
  }
  // Returns a copy of all requests so far in order of arrival, which may be more than n.
  std::vector<HttpRequest> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sent_.size() >= n; });
    return sent_;
  }
  // With fail set, the send itself ends in an error, and status and body are ignored.
  void Answer(long status, std::string body, bool fail = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> sent_;
  long status_ = 200;
  std::string body_ = "ok";
  bool fail_ = false;
};

// Members are destroyed in reverse order: the server first, then this reference to the driver,
// then the endpoints. The send function holds the address of endpoints, so that member has to stay
// declared ahead of driver.
struct Fixture {
  std::shared_ptr<Platform> platform = std::make_shared<Platform>();
  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  Endpoints endpoints;
  std::shared_ptr<HttpClient> driver;
  http::Server server;

  // Without a send function, the endpoints record what the senders make;
  // with realSends, the driver sends on its own send loop.
  explicit Fixture(int64_t maxDebugCalls = 64, SendFunc send = nullptr, bool keepAlive = false,
                   bool realSends = false, int64_t concurrency = 1, service::cluster::Place cluster = {}) {
    HttpClientOptions options;
    options.cluster = cluster;
    options.maxDebugCalls = maxDebugCalls;
    options.keepAlive = keepAlive;
    options.engine.apiClient = service::api::v2::NewClient(platform);
    options.engine.subscriber = bus;
    options.engine.concurrency = concurrency;
    // An explicit send function wins over the recorder. With realSends the option stays unset, and
    // any send argument is ignored.
    if (!realSends) options.send = send ? send : endpoints.Func();
    options.retryDelay = 20ms;
    options.reloadPause = 20ms;
    driver = HttpClient::NewHttpClient(options);
    server.SetErrorHandler(service::restful::HTTPErrorHandler);
    auto group = server.Group("/gatewayHttpclient");
    driver->RegisterRoute(group);
  }
  // Hands a request straight to the server, without a socket. An empty content_type sets no header
  // at all, which the query and empty-body cases depend on.
  http::Response Call(std::string method, std::string target, std::string body = {},
                      std::string content_type = {}) {
    http::Headers headers;
    if (!content_type.empty()) headers.Set("Content-Type", content_type);
    return server.ServeRequest(http::Request::Make(std::move(method), target, std::move(body), headers));
  }
  // Failed attempts do not raise Builds(), so with records that cannot be built this would wait
  // forever. Such tests wait for fetches instead.
  void WaitBuilds(uint64_t n) {
    while (driver->Builds() < n) std::this_thread::sleep_for(1ms);
  }
};

service::model::DataMessage Message(std::string uid, double value) {
  service::model::DataMessage m;
  m.Uid = std::move(uid);
  m.Time = 1000;
  m.Fields = std::make_shared<const service::ValueMap>(service::ValueMap{{"t", value}});
  return m;
}

// g1 lists n1 twice and shares u1 with g2, so uids repeat both within a gateway and across the
// two. The doubled X-Key header shows which of two equal names is kept.
constexpr const char* kTwoGateways = R"([
  {"id":"1","name":"g1","type":"httpClient","settings":{"url":"http://e1/x","messageType":"realData",
   "headers":[{"name":"X-Key","value":"a"},{"name":"X-Key","value":"secret-b"}],
   "params":[{"name":"p","value":"1"}],
   "node":[{"id":"n1","uid":"u1"},{"id":"n2","uid":"u2"},{"id":"n1","uid":"u1"}]}},
  {"id":"2","name":"g2","type":"httpClient","settings":{"url":"http://e2/y","method":"get","timeout":-1,
   "messageType":"realData","node":[{"id":"n3","uid":"u3"},{"id":"n1","uid":"u1"}]}}
])";

TEST(HttpClientDriver, BuildsPipelinesAndSubscribesDistinctUidsInOrder) {
  Fixture f;
  f.platform->Reply(200, kTwoGateways);
  // The line with the records is written at debug level, so the level is raised only while stdout
  // is captured.
  service::logger::SetLevel(service::logger::Level::Debug);
  ::testing::internal::CaptureStdout();
  f.driver->Start();
  f.WaitBuilds(1);
  const std::string log = ::testing::internal::GetCapturedStdout();
  service::logger::SetLevel(service::logger::Level::Error);
  // The records list u1, u2, u1, u3, u1. Each uid is kept where it first appears, so the bus sees
  // u1, u2, u3 in a single subscription.
  EXPECT_EQ(f.bus->builds(), (std::vector<std::vector<std::string>>{{"u1", "u2", "u3"}}));
  // The debug line shows the records but never a header's value.
  EXPECT_NE(log.find("查询http网关数据,[{ID:1 Name:g1"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-b"), std::string::npos) << log;

  f.bus->Publish(Message("u1", 1));  // both gateways list u1
  auto sent = f.endpoints.WaitFor(2);
  // The two pipelines send in no fixed order, so the requests are sorted by url before they are
  // compared.
  std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.url < b.url; });
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "http://e1/x");
  // The record names no timeout, which gives 30, whereas the -1 of the second gateway is passed on
  // unchanged.
  EXPECT_EQ(sent[0].timeout_seconds, 30);
  // Of two headers with the same name the later value wins.
  EXPECT_EQ(sent[0].headers, (std::map<std::string, std::string>{{"X-Key", "secret-b"}}));
  EXPECT_EQ(sent[0].params, (std::map<std::string, std::string>{{"p", "1"}}));
  EXPECT_NE(sent[0].body.find(R"("fields":{"t":1},"uid":"u1")"), std::string::npos);
  // The method keeps the spelling of the record and is not turned to upper case.
  EXPECT_EQ(sent[1].method, "get");
  EXPECT_EQ(sent[1].timeout_seconds, -1);
  f.driver->Stop();
}

// Two replicas share the records: each builds and subscribes only the
// gateways it owns ("1" is index 0's, "2" index 1's), and a record it does not
// own cannot fail its build.
TEST(HttpClientDriver, AReplicaBuildsOnlyTheGatewaysItOwns) {
  const std::string records = R"([
    {"id":"1","name":"g1","type":"httpClient","settings":{"url":"http://e1/x","messageType":"realData",
     "node":[{"id":"n1","uid":"u1"},{"id":"n2","uid":"u2"}]}},
    {"id":"2","name":"g2","type":"httpClient","settings":{"url":"http://e2/y","messageType":"realData",
     "node":[{"id":"n3","uid":"u3"},{"id":"n1","uid":"u1"}]}},
    {"id":"3","name":"g3","type":"httpClient","settings":{"url":"http://e3/z","messageType":"realData",
     "node":[{"id":"n4","uid":""}]}}
  ])";
  struct Case {
    service::cluster::Place place;
    std::vector<std::string> uids;  // "" : the build fails
    std::string served;
  } cases[] = {
      {{0, 2}, {}, ""},  // owns "3", whose node has no uid
      {{1, 2}, {"u3", "u1"}, "g2"},
  };
  for (const auto& c : cases) {
    Fixture f(64, nullptr, false, false, 1, c.place);
    f.platform->Reply(200, records);
    f.driver->Start();
    // No uids marks the replica whose build cannot succeed, so waiting for a build would never
    // end. A second fetch shows that the first attempt was given up and repeated.
    if (c.uids.empty()) {
      f.platform->WaitFetches(2);  // failed and retried
      EXPECT_EQ(f.driver->Builds(), 0u);
      f.driver->Stop();
      continue;
    }
    f.WaitBuilds(1);
    // u3 comes before u1 because gateway 2 lists its nodes in that order. u2 is missing, as it
    // belongs only to a gateway of the other replica.
    EXPECT_EQ(f.bus->builds(), (std::vector<std::vector<std::string>>{c.uids}));
    const auto figures = f.driver->GatewayFigures();
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0].name, c.served);
    const auto status = f.Call("GET", "/gatewayHttpclient/status.json");
    // The fixed text suffices, since only the case with place {1, 2} gets this far.
    EXPECT_NE(status.body().find(R"("cluster":{"index":1,"replicas":2})"), std::string::npos)
        << status.body();
    f.driver->Stop();
  }
}

TEST(HttpClientDriver, FailedBuildsAreUndoneAndRetried) {
  struct Case {
    long status;
    std::string body;
    std::string line;
  };
  // The first case fails at its second record, after a valid one, so there may be something to
  // undo. In the second the fetch itself fails, and in the third the reply does not decode because
  // 2.5 is no integer.
  const Case cases[] = {
      {200,
       R"([{"name":"a","settings":{"node":[{"id":"n1","uid":"u1"}]}},
           {"name":"b","settings":{"node":[{"id":"n2","uid":""}]}},
           {"name":"c","settings":{}}])",
       "启动错误:节点 n2 uid为空"},
      {500, "platform down", "查询http网关数据错误,查询网关数据错误,platform down"},
      {200, R"([{"settings":{"interval":2.5}}])", "启动错误:查询网关数据错误,"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.platform->Reply(c.status, c.body);
    ::testing::internal::CaptureStdout();
    f.driver->Start();
    // A third fetch means that two whole attempts have already failed, so their log lines have
    // been written.
    f.platform->WaitFetches(3);
    f.driver->Stop();
    f.driver->Join();  // a fourth attempt may still be setting up
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(f.driver->Builds(), 0u);
    // No attempt got as far as the bus, not even the one whose first record was valid.
    EXPECT_TRUE(f.bus->builds().empty());
    // Whatever a failed attempt set up has ended with it.
    while (f.driver->gateway().RunningPipelines() != 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(f.driver->gateway().publisher().SubscriberCount(), 0u);
  }
}

TEST(HttpClientDriver, ReloadEndsTheBuildAndBuildsAgainFromFreshRecords) {
  Fixture f;
  f.platform->Reply(200, R"([{"name":"g","settings":{"url":"http://e/","interval":60,"node":[{"uid":"u1"}]}}])");
  f.driver->Start();
  f.WaitBuilds(1);
  // The interval of 60 puts one job into the scheduler. It must be gone after the reload, or the
  // old gateway would keep sending.
  EXPECT_EQ(f.driver->gateway().scheduler().Size(), 1u);

  f.platform->Reply(200, "[]");  // no records: the build succeeds with nothing
  auto reply = f.Call("PUT", "/gatewayHttpclient/reload");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.body(), "{\"message\":\"重启成功\"}\n");
  EXPECT_EQ(reply.headers().Get("Content-Type"), "application/json; charset=UTF-8");
  f.WaitBuilds(2);
  // One fetch for each build: the reload asks the platform again and does not reuse the earlier
  // records.
  EXPECT_EQ(f.platform->fetches(), 2);
  while (f.driver->gateway().RunningPipelines() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.driver->gateway().scheduler().Size(), 0u);
  // A build without records still subscribes, with an empty list of uids.
  EXPECT_EQ(f.bus->builds().back(), std::vector<std::string>{});

  auto pretty = f.Call("PUT", "/gatewayHttpclient/reload?pretty");
  EXPECT_EQ(pretty.body(), "{\n  \"message\": \"重启成功\"\n}\n");
  f.WaitBuilds(3);

  f.driver->Stop();
  // Stop only asks for the end. After Join no build is in progress, so the fetch count read next
  // cannot change by itself.
  f.driver->Join();
  const int fetches = f.platform->fetches();
  f.Call("PUT", "/gatewayHttpclient/reload");  // after Stop: nothing more is built
  // 50 ms is longer than the 20 ms reload pause and the 20 ms retry delay, so a build started by
  // mistake would most likely show as another fetch.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.platform->fetches(), fetches);
}

TEST(HttpClientDriver, DebugBindsSendsAndAnswersWithTheEndpointsReply) {
  struct Case {
    std::string name;
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string reply;  // exact, or a prefix when ending in "…"
  };
  const std::string json_gateway = R"({"name":"g","settings":{"url":"http://e/d"}})";
  const Case cases[] = {
      {"empty body", "", "", "", 400, R"({"gateway":"url为空"})" "\n"},
      {"unsupported type", "", "text/plain", "url=x", 400,
       R"({"gateway":"传入参数解序列化错误: code=415, message=Unsupported Media Type"})" "\n"},
      {"JSON syntax", "", "application/json", "{\"name\":", 400,
       R"({"gateway":"传入参数解序列化错误: code=400, message=Syntax error: offset=…)"},
      {"JSON kind", "", "application/json", R"({"settings":{"interval":2.5}})", 400,
       R"({"gateway":"传入参数解序列化错误: code=400, message=Unmarshal type error: expected=…)"},
      {"query integer", "?url=http://e/&timeout=soon", "", "", 400,
       R"({"gateway":"传入参数解序列化错误: code=400, message=invalid integer…)"},
      {"query list field", "?url=http://e/&headers=x", "", "", 400,
       R"({"gateway":"传入参数解序列化错误: code=400…)"},
      {"template parse error", "", "application/json",
       R"({"name":"g","settings":{"url":"http://e/","template":"{{range .}}"}})", 400,
       R"({"_other":"网关 g 启动错误: …)"},
      {"endpoint answers 500", "", "application/json", json_gateway, 200, "oops"},
  };
  // The driver is not started here: a debug call works from the record in the request and needs no
  // build.
  Fixture f;
  // A 500 from the endpoint is no failure of the debug call. The caller gets the endpoint's body
  // with status 200.
  f.endpoints.Answer(500, "oops");
  for (const auto& c : cases) {
    auto reply = f.Call("POST", "/gatewayHttpclient/debug" + c.target, c.body, c.content_type);
    EXPECT_EQ(reply.status(), c.status) << c.name << ": " << reply.body();
    if (c.reply.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its size is measured instead of being counted
      // as one character.
      const std::string prefix = c.reply.substr(0, c.reply.size() - std::string("…").size());
      EXPECT_TRUE(reply.body().starts_with(prefix)) << c.name << ": " << reply.body();
    } else {
      EXPECT_EQ(reply.body(), c.reply) << c.name;
    }
  }
  auto sent = f.endpoints.WaitFor(1);
  // Of all the cases only the last one sent anything. The others were refused before reaching the
  // endpoint.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "http://e/d");
  EXPECT_EQ(sent[0].timeout_seconds, 30);
  // The record lists no nodes, so the debug call makes up a reading with tagId "test" and value 0.
  EXPECT_TRUE(sent[0].body.starts_with(R"([{"tagId":"test","uid":"debug","time":)")) << sent[0].body;
  EXPECT_TRUE(sent[0].body.ends_with(R"(,"value":0}])")) << sent[0].body;

  // Here the send itself fails, which, unlike an error status from the endpoint, turns the debug
  // reply into a 400.
  f.endpoints.Answer(0, "", /*fail=*/true);
  auto failed = f.Call("POST", "/gatewayHttpclient/debug", json_gateway, "application/json");
  EXPECT_EQ(failed.status(), 400);
  EXPECT_EQ(failed.body(), R"({"_other":"向服务器发送数据错误:connection refused"})" "\n");
}

TEST(HttpClientDriver, DebugBindsQueryFormMultipartAndXml) {
  struct Case {
    std::string name;
    std::string target;
    std::string content_type;
    std::string body;
    // The request the endpoint should receive. Its body is not compared below.
    HttpRequest want;
  };
  const Case cases[] = {
      {"query", "?URL=http://e/q&method=get&timeout=5&name=g", "", "",
       {"get", "http://e/q", {}, {}, 5, ""}},
      {"query, then a JSON body over it", "?url=http://e/q&timeout=5", "application/json",
       R"({"settings":{"url":"http://e/j","headers":[{"name":"A","value":"1"}]}})",
       {"POST", "http://e/j", {{"A", "1"}}, {}, 5, ""}},
      {"no time limit is bounded", "?url=http://e/q&timeout=-1", "", "", {"POST", "http://e/q", {}, {}, 300, ""}},
      {"a huge time limit is bounded", "?url=http://e/q&timeout=9223372036854775807", "", "",
       {"POST", "http://e/q", {}, {}, 300, ""}},
      {"the bound itself", "?url=http://e/q&timeout=300", "", "", {"POST", "http://e/q", {}, {}, 300, ""}},
      {"form", "", "application/x-www-form-urlencoded", "url=http%3A%2F%2Fe%2Ff&Method=PUT&interval=3",
       {"PUT", "http://e/f", {}, {}, 30, ""}},
      {"multipart", "", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nhttp://e/m\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"timeout\"\r\n\r\n7\r\n--XyZ--\r\n",
       {"POST", "http://e/m", {}, {}, 7, ""}},
      {"xml", "", "application/xml",
       "<Gateway><Name>g</Name><Settings><Url>http://e/x</Url><Method>PATCH</Method>"
       "<Headers><Name>K</Name><Value>v</Value></Headers><Params><Name>a</Name><Value>b</Value></Params>"
       "</Settings></Gateway>",
       {"PATCH", "http://e/x", {{"K", "v"}}, {{"a", "b"}}, 30, ""}},
  };
  Fixture f;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto reply = f.Call("POST", "/gatewayHttpclient/debug" + c.target, c.body, c.content_type);
    ASSERT_EQ(reply.status(), 200) << c.name << ": " << reply.body();
    // Requests pile up over the cases, so case i waits for i + 1 of them and checks the one at
    // index i.
    auto sent = f.endpoints.WaitFor(i + 1);
    EXPECT_EQ(sent[i].method, c.want.method) << c.name;
    EXPECT_EQ(sent[i].url, c.want.url) << c.name;
    EXPECT_EQ(sent[i].timeout_seconds, c.want.timeout_seconds) << c.name;
    EXPECT_EQ(sent[i].headers, c.want.headers) << c.name;
    EXPECT_EQ(sent[i].params, c.want.params) << c.name;
  }
  const std::string syntax = R"({"gateway":"传入参数解序列化错误: code=400, message=Syntax error: line=)";
  auto bad_xml = f.Call("POST", "/gatewayHttpclient/debug", "<Gateway><Url>", "text/xml");
  EXPECT_EQ(bad_xml.status(), 400);
  EXPECT_TRUE(bad_xml.body().starts_with(syntax)) << bad_xml.body();

  // Nesting: 10,000 levels bind, one more is refused before it costs stack.
  auto nested = [](int depth) {
    // The Gateway element is level 1 and the loop adds depth - 1 more. nested(3) gives a Gateway
    // with one "a" inside another.
    std::string open, close;
    for (int i = 1; i < depth; ++i) open += "<a>", close = "</a>" + close;
    return "<Gateway><Url>http://e/deep</Url>" + open + close + "</Gateway>";
  };
  EXPECT_EQ(f.Call("POST", "/gatewayHttpclient/debug", nested(10'000), "application/xml").status(), 200);
  // The accepted request is the next one after those of the table, so it is the last in the list.
  EXPECT_EQ(f.endpoints.WaitFor(std::size(cases) + 1).back().url, "http://e/deep");
  auto deep = f.Call("POST", "/gatewayHttpclient/debug", nested(10'001), "application/xml");
  EXPECT_EQ(deep.status(), 400);
  // Excess depth is reported like a syntax error, with the same prefix as the unfinished XML
  // above.
  EXPECT_TRUE(deep.body().starts_with(syntax)) << deep.body().substr(0, 200);
  EXPECT_NE(deep.body().find("exceeded max depth"), std::string::npos) << deep.body().substr(0, 200);
  // Entity declarations would let a small body expand without bound.
  auto entities = f.Call("POST", "/gatewayHttpclient/debug",
                         "<!DOCTYPE g [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                         "<Gateway><Url>http://e/&b;</Url></Gateway>",
                         "application/xml");
  // Expanded, the url would have held six times ten letters. The refusal is aimed at the
  // declaration itself, however small the result would be.
  EXPECT_EQ(entities.status(), 400);
  EXPECT_NE(entities.body().find("entity declarations are not accepted"), std::string::npos) << entities.body();
}

TEST(HttpClientDriver, DebugCallsBeyondTheLimitAreRefusedWhileOthersRun) {
  std::mutex mu;
  std::condition_variable cv;
  int sending = 0;
  bool release = false;
  // Each send announces itself and then blocks, which keeps its debug call running and its slot
  // taken until the test sets release.
  SendFunc blocking = [&](const HttpRequest&) -> service::Result<HttpReply> {
    std::unique_lock lock(mu);
    ++sending;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return HttpReply{200, "late"};
  };
  Fixture f(/*maxDebugCalls=*/2, blocking);
  const std::string record = R"({"settings":{"url":"http://e/slow"}})";
  std::vector<std::jthread> calls;
  std::vector<http::Response> replies(2);
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, i] { replies[i] = f.Call("POST", "/gatewayHttpclient/debug", record, "application/json"); });
  }
  {
    std::unique_lock lock(mu);
    // Both slots must be in use before the third call is made, or that call might get one of them.
    cv.wait(lock, [&] { return sending == 2; });
  }
  auto refused = f.Call("POST", "/gatewayHttpclient/debug", record, "application/json");
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.body(), R"({"_other":"Service Unavailable"})" "\n");
  // A reload needs no debug slot, so it is answered even while both are taken.
  EXPECT_EQ(f.Call("PUT", "/gatewayHttpclient/reload").status(), 200);
  {
    std::lock_guard lock(mu);
    // Stays true from here on, so the last debug call below passes through the send without
    // blocking.
    release = true;
  }
  cv.notify_all();
  // Destroying the jthreads joins them, so both replies are written before they are read.
  calls.clear();
  for (const auto& r : replies) EXPECT_EQ(r.body(), "late");
  // The slots are free again.
  EXPECT_EQ(f.Call("POST", "/gatewayHttpclient/debug", record, "application/json").status(), 200);
}

// Real sends on the driver's send loop to a loopback endpoint: with
// gateway.keepAlive each gateway's pipeline keeps one connection of its own
// and hangs up when a reload ends the pipeline; without it every payload has
// a connection of its own.
TEST(HttpClientDriver, KeepAliveReusesConnectionsPerPipelineUntilItEnds) {
  for (bool keepAlive : {false, true}) {
    // Declared ahead of the fixture and so destroyed after it: the server outlives the driver that
    // connects to it.
    testing::KeepAliveServer endpoint;
    Fixture f(64, nullptr, keepAlive, /*realSends=*/true);
    f.platform->Reply(200, R"([
      {"id":"1","name":"g1","settings":{"url":")" + endpoint.Url("/a") +
                               R"(","messageType":"realData","node":[{"id":"n1","uid":"u1"}]}},
      {"id":"2","name":"g2","settings":{"url":")" + endpoint.Url("/b") +
                               R"(","messageType":"realData","node":[{"id":"n1","uid":"u1"}]}}])");
    f.driver->Start();
    f.WaitBuilds(1);
    for (int i = 0; i < 3; ++i) {
      f.bus->Publish(Message("u1", i));
      // Both gateways list u1, so each message causes two requests and the total goes 2, 4, 6.
      // Waiting in each round keeps the next message from being published while requests are still
      // outstanding.
      ASSERT_TRUE(endpoint.WaitRequests(2 * (i + 1))) << keepAlive;
    }
    // Six requests use one kept connection for each of the two pipelines, or six separate ones
    // without keep-alive.
    EXPECT_EQ(endpoint.Opened(), keepAlive ? 2u : 6u) << keepAlive;
    if (keepAlive) {
      EXPECT_EQ(endpoint.Closed(), 0u);
      EXPECT_EQ(f.Call("PUT", "/gatewayHttpclient/reload").status(), 200);
      EXPECT_TRUE(endpoint.WaitClosed(2));  // both pipelines ended, both hung up
      f.WaitBuilds(2);
      f.bus->Publish(Message("u1", 9));
      // 6 requests from before the reload plus 2 from the new pipelines make 8.
      ASSERT_TRUE(endpoint.WaitRequests(8));
      // The 2 connections of the ended pipelines plus 2 new ones. Connections are not handed from
      // one build to the next.
      EXPECT_EQ(endpoint.Opened(), 4u);  // the new pipelines' own connections
    } else {
      EXPECT_TRUE(endpoint.WaitClosed(6));
    }
    f.driver->Stop();
  }
}

}  // namespace
}  // namespace srv
