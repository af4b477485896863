// The platform client against a stand-in platform: addresses, the token flow,
// how replies are judged and decoded, request bodies, and DriverConfig.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/api/v2/client_fixture.h"
#include "support/free_port.h"
#include "service/logger/logger.h"

namespace service::api::v2::testing {
namespace {

using Call = std::function<Error(Client&)>;

// ---- addresses -------------------------------------------------------------

TEST_F(ClientTest, GatewayHostIsJoinedWithItsPort) {
  // The host is given without brackets and want_host_header holds the joined form. An IPv6 host
  // needs brackets because its own colons would otherwise run into the port: fd00::1 with 8080
  // becomes [fd00::1]:8080, while a plain name is just followed by its port.
  struct Case {
    std::string host;
    int64_t port;
    std::string want_host_header;
  };
  for (const Case& c : std::vector<Case>{{"fd00::1", 8080, "[fd00::1]:8080"},
                                         {"platform.test", 8081, "platform.test:8081"}}) {
    SCOPED_TRACE(c.host);
    platform_.Clear();
    // The body has to be valid JSON even though the call passes no target, because a JSON reply is
    // parsed either way.
    Serve({200, "application/json", "[]"});
    auto client = GatewayClient(c.host, c.port);
    ASSERT_FALSE(client->FindGatewayByType("httpClient", nullptr)) << "request failed";
    // A new client in API-gateway mode exchanges a token first, so the full request list would
    // hold two entries. ResourceRequests leaves the exchange out.
    auto seen = platform_.ResourceRequests();
    ASSERT_EQ(seen.size(), 1u);
    // The connection goes to loopback through the transport's redirect, which leaves the Host
    // header as the URL gave it. The header therefore shows how the client joined host and port.
    EXPECT_EQ(seen[0].host, c.want_host_header);
    EXPECT_EQ(seen[0].target, "/gateway/gateway/type/httpClient");
  }
}

TEST_F(ClientTest, PathArgumentsAreEscapedAndQueriesSortedByName) {
  // The keys are inserted as b, then a, and the expected JSON has a first, so the encoded query
  // does not depend on insertion order.
  const Value query = ValueMap{{"b", 1}, {"a", "<x> &y"}};
  struct Case {
    std::string name;
    Call call;
    std::string want_target;
  };
  const std::vector<Case> cases = {
      {"space in id", [](Client& c) { return c.FindNodeById("a b", nullptr); }, "/core/node/a%20b"},
      {"slash in id", [](Client& c) { return c.FindNodeById("a/b", nullptr); }, "/core/node/a/b"},
      {"reserved bytes", [](Client& c) { return c.FindModelById("x%?#y:@$", nullptr); },
       "/core/model/x%25%3F%23y:@$"},
      {"archive before query", [&](Client& c) { return c.FindWarnQuery(true, query, nullptr); },
       "/warning/warning?archive=true&query=" +
           FormEscape(R"({"a":"\u003cx\u003e \u0026y","b":1})")},
      {"archive alone", [](Client& c) { return c.FindWarnById("w1", true, nullptr); },
       "/warning/warning/w1?archive=true"},
      {"archive false", [](Client& c) { return c.DelWarnById("w1", false, nullptr); },
       "/warning/warning/w1?archive=false"},
  };
  // Direct mode makes no token exchange, so one call leaves exactly one recorded request and index
  // 0 is the operation itself.
  auto client = DirectClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    ASSERT_FALSE(c.call(*client));
    ASSERT_EQ(platform_.Requests().size(), 1u);
    EXPECT_EQ(platform_.Requests()[0].target, c.want_target);
  }
}

// ---- token flow ------------------------------------------------------------

TEST_F(ClientTest, FirstRequestExchangesTokenAndLaterOnesReuseIt) {
  // The default token lives for an hour, long enough for the second call to find it still valid.
  Serve({200, "application/json", "{}"});
  auto client = GatewayClient();
  ASSERT_FALSE(client->FindNodeById("n1", nullptr));
  ASSERT_FALSE(client->FindNodeById("n2", nullptr));

  // Requests keeps the exchange as well as the operations in order of arrival: index 0 is the
  // exchange, 1 and 2 are the two lookups.
  auto seen = platform_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  const SeenRequest& exchange = seen[0];
  EXPECT_EQ(exchange.method, "GET");
  // The fixture's secret holds a slash, a plus and an ampersand, which must arrive as %2F, %2B and
  // %26. Left bare, the ampersand would start a new parameter and the plus would be read as a
  // space.
  EXPECT_EQ(exchange.target, "/core/auth/token?appkey=key-1&appsecret=s3cret%2F%2B%26x");
  // Header returns a pointer that is null when the header is absent, so presence is asserted
  // before the value is read.
  ASSERT_NE(exchange.Header("Content-Type"), nullptr);
  EXPECT_EQ(*exchange.Header("Content-Type"), "application/json");
  EXPECT_EQ(*exchange.Header("Accept"), "application/json");
  // The exchange is what obtains the token, so it carries no Authorization header. It also goes
  // without the Request-Type header that the operations send.
  EXPECT_EQ(exchange.Header("Authorization"), nullptr);
  EXPECT_EQ(exchange.Header("Request-Type"), nullptr);

  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[i].IsTokenExchange());
    ASSERT_NE(seen[i].Header("Authorization"), nullptr);
    EXPECT_EQ(*seen[i].Header("Authorization"), "tk-1");  // bare token, no scheme word
    EXPECT_EQ(*seen[i].Header("Request-Type"), "service");
    EXPECT_EQ(*seen[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(*seen[i].Header("Accept"), "application/json");
  }
}

TEST_F(ClientTest, TokenIsExchangedAgainWhenItsLifetimeIsTooShort) {
  struct Case {
    std::string name;
    CannedReply token_reply;
    int want_exchanges;  // for three requests
  };
  // A lifetime is the expires figure divided by 10^10 in whole seconds: 9,999,999,999 gives 0 and
  // ExpiresFor(4) gives 4, both too short to reuse, while 3600 seconds serves all three requests.
  // The text/plain reply is not decoded despite its JSON-looking body, so it yields no usable
  // lifetime and the next request tries again.
  const std::vector<Case> cases = {
      {"expires below 10^10 is a lifetime of zero", TokenReply("t", 9'999'999'999), 3},
      {"fewer than five seconds of lifetime", TokenReply("t", ExpiresFor(4)), 3},
      {"an hour of lifetime", TokenReply("t", ExpiresFor(3600)), 1},
      {"token reply not JSON", {200, "text/plain", R"({"token":"t","expires":1e13})"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    // The responder holds c by reference, so it is replaced on each pass, before any request of
    // that case is made.
    platform_.SetResponder([&](const SeenRequest& r) {
      return r.IsTokenExchange() ? c.token_reply : CannedReply{200, "application/json", "{}"};
    });
    // The client keeps its token between calls, so each case needs a new one; a token left from an
    // earlier case would change the exchange count.
    auto client = GatewayClient();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(client->FindLogById("l", nullptr));
    EXPECT_EQ(platform_.TokenExchanges(), c.want_exchanges);
  }
}

TEST_F(ClientTest, FailedExchangeStillSendsTheRequestWithThePreviousToken) {
  // The count lives outside the responder, which uses it to choose the outcome of each exchange.
  // Three operations cause three exchanges here, because neither a failure nor a lifetime of zero
  // leaves a token that can be reused.
  int exchanges = 0;
  platform_.SetResponder([&](const SeenRequest& r) {
    if (!r.IsTokenExchange()) return CannedReply{200, "application/json", "{}"};
    ++exchanges;
    // Exchanges 1 and 3 fail, 2 succeeds with a lifetime of zero.
    if (exchanges == 2) return TokenReply("tk-2", 0);
    return CannedReply{500, "text/plain", "  boom \n"};
  });
  auto client = GatewayClient();
  // The failed exchange is not returned to the caller and shows up only as a log line, so the
  // level is lowered to Warn while stdout is captured, then put back to Error.
  logger::SetLevel(logger::Level::Warn);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client->FindUserById("u", nullptr));
  const std::string log = ::testing::internal::GetCapturedStdout();
  logger::SetLevel(logger::Level::Error);

  auto seen = platform_.ResourceRequests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> tokens;
  for (const auto& r : seen) {
    ASSERT_NE(r.Header("Authorization"), nullptr) << "sent even before the first success";
    tokens.push_back(*r.Header("Authorization"));
  }
  // Request 1 follows a failed exchange with no earlier token, so its header is present but empty.
  // Request 2 gets tk-2, whose lifetime of zero forces another exchange for request 3; that one
  // fails and tk-2 is kept.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "tk-2", "tk-2"}));
  // The reply body was padded with spaces and a newline. The text directly after the colon and the
  // closing quote directly after boom show that both ends were trimmed.
  EXPECT_NE(log.find("token查询错误,状态:500,信息:boom\""), std::string::npos) << log;
}

TEST_F(ClientTest, TokenWithALineBreakCannotAddHeaders) {
  // In the raw string the backslashes stay literal, so the reply is valid JSON and the line break
  // appears only once the token is decoded. Sent as it is, it would end the Authorization header
  // and begin another one.
  Serve({200, "application/json", "{}"}, R"(tk\r\nX-Injected: 1)");  // JSON escapes
  auto client = GatewayClient();
  Error err = client->FindUserById("u", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().find("X-Injected"), std::string::npos) << "the value is not repeated";
  // The exchange did take place; it is the operation that must fail before anything is sent.
  EXPECT_TRUE(platform_.ResourceRequests().empty());
}

TEST_F(ClientTest, UnreachableExchangeIsLoggedWithoutTheSecret) {
  traefik::Enable = true;
  traefik::Host = "127.0.0.1";
  // The exchange and the operation both need a port where nothing answers, so both fail to
  // connect. A failed exchange alone would not make the call fail.
  traefik::Port = testsupport::FreePort();
  auto client = NewClient();
  logger::SetLevel(logger::Level::Warn);
  ::testing::internal::CaptureStdout();
  Error err = client->FindUserById("u", nullptr);
  const std::string log = ::testing::internal::GetCapturedStdout();
  logger::SetLevel(logger::Level::Error);

  EXPECT_TRUE(err);
  EXPECT_NE(log.find("token查询错误:"), std::string::npos) << log;
  // The logged error still names the exchange URL, with the secret's value replaced by three
  // asterisks.
  EXPECT_NE(log.find("appsecret=***"), std::string::npos) << log;
  // The first string is the start of both the raw and the escaped secret. Neither the log nor the
  // returned error may contain it.
  for (const char* secret : {"s3cret", "s3cret%2F%2B%26x"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
  }
}

TEST_F(ClientTest, ConcurrentFirstRequestsShareOneExchange) {
  Serve({200, "application/json", "{}"});
  auto client = GatewayClient();
  // All slots exist before the threads start and each thread writes only its own three, at t * 3 +
  // i: thread 2 fills 6, 7 and 8. No lock is needed, and the vector must not grow meanwhile.
  std::vector<Error> errors(12);
  {
    // The inner block ends by destroying the jthreads, which joins them. Without it the checks
    // below could read errors that are still being written.
    std::vector<std::jthread> tasks;
    for (size_t t = 0; t < 4; ++t) {
      // The index t is captured by value because the loop changes it while earlier threads are
      // running.
      tasks.emplace_back([&, t] {
        for (size_t i = 0; i < 3; ++i) errors[t * 3 + i] = client->FindTableById("t", nullptr);
      });
    }
  }
  for (const Error& e : errors) EXPECT_FALSE(e) << e.text();
  // Four threads may find no token at the same moment, yet one exchange has to serve them all.
  // This relies on the default lifetime of an hour.
  EXPECT_EQ(platform_.TokenExchanges(), 1);
  auto seen = platform_.ResourceRequests();
  ASSERT_EQ(seen.size(), 12u);
  for (const auto& r : seen) {
    ASSERT_NE(r.Header("Authorization"), nullptr);
    EXPECT_EQ(*r.Header("Authorization"), "tk-1");
  }
}

TEST_F(ClientTest, DirectModeNeverExchangesAndSendsNoAuthorization) {
  Serve({200, "application/json", "{}"});
  auto client = DirectClient();
  ASSERT_FALSE(client->FindEventQuery(ValueMap{}, nullptr));
  // The two calls go to different services and cover both a read and a write with a body.
  ASSERT_FALSE(client->SaveGateway(Value(ValueMap{{"a", 1}}), nullptr));
  auto seen = platform_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_FALSE(r.IsTokenExchange());
    EXPECT_EQ(r.Header("Authorization"), nullptr);
    EXPECT_EQ(*r.Header("Request-Type"), "service");
  }
}

// ---- replies ---------------------------------------------------------------

TEST_F(ClientTest, RepliesAreDecodedBeforeTheStatusIsJudged) {
  // The result starts with this marker, so a reply that is not decoded can be told from one that
  // decodes to an empty value.
  const Value untouched = "untouched";
  struct Case {
    std::string name;
    CannedReply reply;
    std::optional<std::string> want_error;  // nullopt: success
    Value want_result;
  };
  // Decoding and judging are separate steps, and 205 shows it: the result is filled, yet the call
  // fails with the body as its error text. For 404 and 500 nothing is decoded and the trimmed body
  // is the error. A 204 succeeds without its empty body being parsed, although its content type is
  // JSON. The content type is matched without regard to case or parameters, and subtypes such as
  // problem+json and json-seq count as JSON.
  const std::vector<Case> cases = {
      {"204 is success, result untouched", {204, "application/json", ""}, std::nullopt, untouched},
      {"205 with JSON fills the result and fails",
       {205, "application/json", R"({"a":1})"},
       R"({"a":1})",
       Value(ValueMap{{"a", 1}})},
      {"404 padded body is the error text",
       {404, "text/plain", "  \n not found \n"},
       "not found",
       untouched},
      {"500 JSON is not decoded",
       {500, "application/json", R"( {"e":1} )"},
       R"({"e":1})",
       untouched},
      {"200 text/plain leaves the result untouched",
       {200, "text/plain", "hello"},
       std::nullopt,
       untouched},
      {"200 with no content type", {200, "", R"({"a":1})"}, std::nullopt, untouched},
      {"JSON with parameters",
       {200, "Application/JSON; charset=utf-8", "[1]"},
       std::nullopt,
       Value(ValueList{1})},
      {"+json subtype", {201, "application/problem+json", "true"}, std::nullopt, Value(true)},
      {"json- subtype", {200, "text/json-seq", "2"}, std::nullopt, Value(2)},
      {"XML: an any-value takes nothing from it",
       {200, "application/xml", "<a>1</a>"},
       std::nullopt,
       untouched},
      {"malformed XML is the decoder's error",
       {200, "text/xml; charset=utf-8", "<a><b></a>"},
       "XML syntax error on line 1: element <b> closed by </a>",
       untouched},
  };
  auto client = DirectClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.reply);
    Value result = untouched;
    ValueTarget target(result);
    Error err = client->FindModelById("m", &target);
    if (c.want_error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), *c.want_error);
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    // This is checked after failures too, since a failed call may still have filled the result, as
    // with 205.
    EXPECT_EQ(result, c.want_result);
  }
}

TEST_F(ClientTest, XmlRepliesGoToTheTargetsXmlForm) {
  auto client = DirectClient();
  Serve({200, "application/atom+xml",
         R"(<?xml version="1.0"?><!-- list --><r:Root xmlns:r="x"><A>1</A><B>&lt;2&gt;</B></r:Root>)"});
  std::vector<std::string> got;
  // The target carries one decoder for JSON and one for XML. The JSON one always fails, so the
  // call can succeed only if the content type led to the XML one. The expected list shows what
  // that decoder receives: r:Root without its prefix, the comment skipped, and &lt;2&gt; read as
  // <2>.
  RecordTarget<std::vector<std::string>> target(
      got, [](std::string_view) { return Result<std::vector<std::string>>(Error("not JSON")); },
      [](const XmlElement& root, std::vector<std::string>& out) {
        out.push_back(root.name);
        for (const auto& c : root.children) out.push_back(c.name + "=" + c.text);
        return Error();
      });
  ASSERT_FALSE(client->FindModelById("m", &target));
  EXPECT_EQ(got, (std::vector<std::string>{"Root", "A=1", "B=<2>"}));

  // The token exchange reads an XML reply too.
  platform_.Clear();
  auto gateway = GatewayClient();
  platform_.SetResponder([](const SeenRequest& r) {
    if (r.IsTokenExchange()) {
      // The figure is 3600 times 10^10, one hour, so the second lookup must not cause another
      // exchange.
      return CannedReply{200, "application/xml",
                         "<AuthToken><Token>tk-xml</Token><Expires>36000000000000</Expires></AuthToken>"};
    }
    return CannedReply{200, "application/json", "{}"};
  });
  ASSERT_FALSE(gateway->FindNodeById("n1", nullptr));
  ASSERT_FALSE(gateway->FindNodeById("n2", nullptr));
  auto seen = platform_.Requests();
  ASSERT_EQ(seen.size(), 3u);  // one exchange: the lifetime read from XML holds
  ASSERT_NE(seen[2].Header("Authorization"), nullptr);
  EXPECT_EQ(*seen[2].Header("Authorization"), "tk-xml");
}

TEST_F(ClientTest, MalformedJsonReplyIsAnErrorWithOrWithoutTarget) {
  auto client = DirectClient();
  // An empty body counts as malformed JSON under status 200, unlike under 204, where it is not
  // parsed.
  for (const std::string& body : {std::string(""), std::string("{\"a\":")}) {
    SCOPED_TRACE(body);
    Serve({200, "application/json", body});
    Value result = "untouched";
    ValueTarget target(result);
    EXPECT_TRUE(client->FindModelById("m", &target));
    EXPECT_EQ(result, Value("untouched"));
    // Without a target the body is still parsed, so a caller that ignores the result still learns
    // of a broken reply.
    EXPECT_TRUE(client->FindModelById("m", nullptr));
  }
}

TEST_F(ClientTest, TransportFailureIsReturnedAsIs) {
  traefik::Enable = true;
  traefik::Host = "127.0.0.1";
  traefik::Port = testsupport::FreePort();
  auto client = NewClient();
  Error err = client->FindModelById("m", nullptr);
  ASSERT_TRUE(err);
  // The path in the error is that of the operation, not of the token exchange that failed before
  // it.
  EXPECT_NE(err.text().find("/core/model/m"), std::string::npos) << err.text();
}

// ---- request bodies --------------------------------------------------------

TEST_F(ClientTest, BodiesAreSentByKind) {
  // These bytes would not survive treatment as text: a zero would end a C string, 0xff is not
  // valid UTF-8, and < would be escaped by the JSON encoder.
  const std::vector<uint8_t> bytes = {0x00, 0xff, '<'};
  struct Case {
    std::string name;
    Body body;
    std::optional<std::string> want_body;  // nullopt: fails before sending
  };
  // Maps and lists are encoded as JSON with sorted keys and with <, & and > escaped; text, bytes
  // and encoded records go out untouched. The expected bytes are built with an explicit length of
  // 3, because the string would otherwise stop at its leading zero. A lone boolean or number is
  // not accepted as a body.
  const std::vector<Case> cases = {
      {"map as escaped JSON", ValueMap{{"b", "<&>"}, {"a", 1.5}},
       R"({"a":1.5,"b":"\u003c\u0026\u003e"})"},
      {"list as JSON", ValueList{1, "x", nullptr}, R"([1,"x",null])"},
      {"text unchanged", "raw <b> & text", "raw <b> & text"},
      {"bytes unchanged", bytes, std::string("\0\xff<", 3)},
      {"encoded record", Body::EncodedJson(R"({"id":"g1"})"), R"({"id":"g1"})"},
      {"no body", Body(), ""},
      {"boolean fails", Value(true), std::nullopt},
      {"number fails", Value(3), std::nullopt},
  };
  // API-gateway mode adds an order to keep: the body must be encoded before a token is fetched, so
  // a body that fails causes no traffic.
  for (bool gateway_mode : {false, true}) {
    auto client = gateway_mode ? GatewayClient() : DirectClient();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (gateway_mode ? " (API gateway)" : " (direct)"));
      platform_.Clear();
      Error err = client->UpdateNodeById("n", c.body, nullptr);
      auto seen = platform_.ResourceRequests();
      if (!c.want_body) {
        EXPECT_TRUE(err);
        EXPECT_TRUE(platform_.Requests().empty())
            << "nothing may be sent, not even a token exchange";
        continue;
      }
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, "PATCH");
      EXPECT_EQ(seen[0].body, *c.want_body);
      // The content type is the same for every kind, raw text and absent bodies included.
      EXPECT_EQ(*seen[0].Header("Content-Type"), "application/json");
    }
  }
}

// ---- data operations -------------------------------------------------------

TEST_F(ClientTest, LatestValuesAreReturnedAsDataPoints) {
  auto client = DirectClient();
  const Value query = ValueMap{{"uid", "u1"}};

  // The second point spells its key TAGID and has no uid or time, so key matching ignores case and
  // missing fields are allowed. Values may be numbers or strings.
  Serve({200, "application/json",
         R"([{"tagId":"t1","uid":"u1","time":1234,"value":21.5},{"TAGID":"t2","value":"x"}])"});
  auto got = client->GetLatest(query);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].TagId, "t1");
  EXPECT_EQ((*got)[0].Time, 1234);
  EXPECT_EQ((*got)[0].Value, Value(21.5));
  EXPECT_EQ((*got)[1].TagId, "t2");
  EXPECT_EQ(platform_.Requests().back().target,
            "/core/data/latest?query=" + FormEscape(R"({"uid":"u1"})"));

  platform_.Clear();
  auto posted = client->PostLatest(query);
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(platform_.Requests().back().method, "POST");
  EXPECT_EQ(platform_.Requests().back().target, "/core/data/latest");
  EXPECT_EQ(platform_.Requests().back().body, R"({"uid":"u1"})");

  // A reply that is not JSON is not decoded, so the call succeeds with an empty list even though
  // the body looks like one.
  Serve({200, "text/plain", "[1]"});
  got = client->GetLatest(query);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // The first fails in decoding, because time must be a number. The second fails on its status, so
  // its body is never taken as JSON.
  for (CannedReply bad : {CannedReply{200, "application/json", R"([{"time":"soon"}])"},
                          CannedReply{400, "application/json", "bad query"}}) {
    Serve(bad);
    EXPECT_FALSE(client->GetLatest(query).ok()) << bad.body;
  }
}

TEST_F(ClientTest, DataQueriesReturnQueryDataOrNothingForNull) {
  auto client = DirectClient();
  Serve(
      {200, "application/json",
       R"({"results":[{"series":[{"name":"cpu","columns":["time","v"],"values":[[1,2.5],[2,null]]}]}]})"});
  auto got = client->GetQuery(ValueMap{});
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  // The first star opens the result and the second the optional inside it; both were asserted
  // above.
  const QueryData& data = **got;
  ASSERT_EQ(data.Results.size(), 1u);
  ASSERT_EQ(data.Results[0].Series.size(), 1u);
  EXPECT_EQ(data.Results[0].Series[0].Name, "cpu");
  EXPECT_EQ(data.Results[0].Series[0].Columns, (std::vector<std::string>{"time", "v"}));
  EXPECT_EQ(data.Results[0].Series[0].Values[1], (ValueList{2, nullptr}));

  // JSON null, even with whitespace around it, is a success without a record, so callers must
  // check has_value as well as ok.
  Serve({200, "application/json", " null\n"});
  got = client->PostQuery(ValueMap{});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(platform_.Requests().back().body, "{}");

  Serve({200, "text/plain", "null"});
  got = client->GetQuery(ValueMap{});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->has_value()) << "an undecoded reply leaves the prepared record";

  // An object where a list of results is expected is a decoding error, not an empty record.
  Serve({200, "application/json", R"({"results":{}})"});
  EXPECT_FALSE(client->GetQuery(ValueMap{}).ok());
}

TEST_F(ClientTest, ChangeCommandAcceptsNoResult) {
  auto client = DirectClient();
  // The target is left out, so it defaults to none, and a decoded, an empty and an undecoded reply
  // must all count as success.
  for (CannedReply reply :
       {CannedReply{200, "application/json", R"({"done":true})"},
        CannedReply{204, "application/json", ""}, CannedReply{202, "text/plain", "queued"}}) {
    SCOPED_TRACE(reply.status);
    Serve(reply);
    EXPECT_FALSE(client->ChangeCommand("d1", Value(ValueMap{{"cmd", "on"}})));
  }
  Serve({200, "application/json", R"({"done":true})"});
  Value result;
  ValueTarget target(result);
  ASSERT_FALSE(client->ChangeCommand("d1", Value(ValueMap{}), &target));
  EXPECT_EQ(result, Value(ValueMap{{"done", true}}));
  EXPECT_EQ(platform_.Requests().back().host, "driver-service:9000");
}

// ---- driver configuration --------------------------------------------------

TEST_F(ClientTest, DriverConfigReturnsRawBytesOrStatusError) {
  struct Case {
    std::string name;
    CannedReply reply;
    std::optional<std::string> want_bytes;
    std::string want_error;
  };
  // The bytes come back exactly as sent, trailing space and newline included, and broken JSON is
  // no error because nothing is parsed. Unlike the other operations, this one treats 204 as a
  // failure, with nothing after the last colon. Error texts do trim the body, so the padded oops
  // loses its spaces.
  const std::vector<Case> cases = {
      {"200 not JSON", {200, "text/plain", "not json \n"}, "not json \n", ""},
      {"200 JSON is not decoded", {200, "application/json", "{bad"}, "{bad", ""},
      {"204 empty", {204, "application/json", ""}, std::nullopt, "请求状态:204,响应:"},
      {"500 padded", {500, "text/plain", "  oops \n"}, std::nullopt, "请求状态:500,响应:oops"},
  };
  for (bool gateway_mode : {false, true}) {
    auto client = gateway_mode ? GatewayClient() : DirectClient();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (gateway_mode ? " (API gateway)" : " (direct)"));
      platform_.Clear();
      Serve(c.reply);
      auto got = client->DriverConfig("d 1", "s1");
      if (c.want_bytes) {
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, *c.want_bytes);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text(), c.want_error);
      }
      auto seen = platform_.Requests();
      // The count covers all requests, so it also shows that this operation skips the exchange in
      // API-gateway mode, where the others would make one.
      ASSERT_EQ(seen.size(), 1u) << "no token exchange";
      EXPECT_EQ(seen[0].target, "/driver/driver/d%201/s1/config");
      EXPECT_EQ(seen[0].host, gateway_mode ? "127.0.0.1:" + std::to_string(platform_.port())
                                           : "driver-service:9000");
      EXPECT_EQ(seen[0].Header("Authorization"), nullptr);
      EXPECT_EQ(*seen[0].Header("Request-Type"), "service");
      EXPECT_EQ(*seen[0].Header("Accept"), "application/json");
    }
  }
}

// ---- the process-wide client -----------------------------------------------

TEST(Cli, HoldsTheClientItWasGiven) {
  // The holder is shared by the whole process, so this holds only while no earlier test has left a
  // client in it.
  EXPECT_EQ(Cli(), nullptr);
  traefik::Enable = false;
  auto client = NewClient();
  SetCli(client);
  EXPECT_EQ(Cli(), client);
  // Clearing the holder drops its reference to the client and lets the first check hold again if
  // the test is repeated.
  SetCli(nullptr);
}

}  // namespace
}  // namespace service::api::v2::testing
