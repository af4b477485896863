// The authorization filter in the service's middleware chain (CORS, recovery,
// filter, error reply) with user records in a real Redis, single node and
// cluster (scripts/servers.sh).
#include "service/middleware/auth.h"

#include <gtest/gtest.h>

#include <ctime>

#include "service/db/redis/client.h"
#include "service/db/redis/cluster.h"
#include "service/db/testenv.h"
#include "service/http/middleware.h"
#include "service/http/server.h"
#include "service/restful-api/error_handler.h"
#include "service/restful-api/http_error.h"
#include "service/token/token.h"

namespace service::middleware {
namespace {

namespace redis = db::redis;

// Sends requests straight into a server built with the filter and checks the reply, and whether
// the handler behind the filter ran. The fixture connects to Redis, builds the chain and deletes
// its records afterwards; its tests store user records, sign tokens that name them, and pass both
// to the server through one helper. The filter reads the records through the same client the tests
// write with, so a stored change is visible to it. The fixture's tests run once per kind of Redis;
// the last test runs without one.
const std::string kSecret = "q8Z!v2#kLm9@pX4s";

// The body of a refusal by the filter, with the newline that ends it. The message goes in
// unescaped, so it must not hold quotes or backslashes.
std::string Reply(const std::string& message) { return "{\"auth\":\"" + message + "\"}\n"; }

// GoogleTest builds a new fixture for each test and parameter, so the server, the key prefix and
// the handler count start afresh each time.
class AuthFilterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "single") {
      REQUIRE_REDIS(server);
      redis::PoolClient::Options o;
      o.host = server.host;
      o.port = server.port;
      o.username = server.user;
      o.password = server.pass;
      o.pool_size = 4;
      users_ = redis::PoolClient::New(o);
    } else {
      REQUIRE_REDIS_CLUSTER(nodes);
      redis::Cluster::Options o;
      // One node is given as the seed, while the whole list is passed separately as the nodes of
      // slot 0.
      o.seeds = {nodes[0]};
      o.slot0_nodes = nodes;
      users_ = redis::Cluster::New(o);
    }
    // Client calls return an error that is false on success, hence ASSERT_FALSE. A failure here is
    // fatal, so the test body doesn't run against a Redis that doesn't answer.
    ASSERT_FALSE(users_->Ping());
    // Records live in a real Redis that other runs may share. The prefix keeps their keys apart
    // and lets two tests both store a user called "plain".
    prefix_ = dbenv::Unique("auth-user-");

    http::CorsConfig cors;
    cors.allow_headers = {"Authorization", "Origin", "Content-Type", "Accept"};
    cors.expose_headers = {"count", "token"};
    // CORS goes in before the filter so that a refusal still carries its headers, which the table
    // checks on each row. It also answers a preflight before the filter asks for a token.
    server_.Use(http::Cors(cors));
    server_.Use(http::Recover());
    server_.Use(AuthFilter({kSecret, users_}));
    server_.SetErrorHandler(restful::HTTPErrorHandler);
    // Takes any method and path, so a 200 with "ok" means that the filter let the request through,
    // not that such a route exists.
    server_.Any("/*", [this](http::Exchange& x) -> http::Outcome {
      // Counted before the error branch, so a request that the handler itself refuses still counts
      // as having reached it.
      ++handled_;
      seen_authorization_ = std::string(x.request().headers.Get("Authorization"));
      // An error under the key "node" rather than "auth", so the table can tell a handler's
      // refusal from the filter's and see that it passes through unchanged.
      if (x.request().path == "/core/node/fails") return restful::NewHTTPError(409, "node", "handler says no");
      x.response().String(200, "ok");
      return {};
    });
  }

  void TearDown() override {
    for (const auto& key : keys_) users_->Del({key});
  }

  // Stores a user record; returns its id.
  std::string User(const std::string& name, const std::string& record) {
    // The id is the Redis key itself, and the same text goes into the token's "id" claim; that is
    // how the filter finds the record.
    const std::string id = prefix_ + name;
    EXPECT_FALSE(users_->Set(id, record));
    keys_.push_back(id);
    return id;
  }

  // Signs the claims text exactly as given, so a test can leave out "exp" or "id", or give the id
  // a wrong type. The defaults match the key that the filter is built with.
  static std::string TokenFor(const std::string& claims, const std::string& key = kSecret,
                              token::Hmac hash = token::Hmac::SHA256) {
    auto t = token::Sign(hash, claims, key);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  static std::string TokenOf(const std::string& id) {
    // The token runs from a minute ago to an hour ahead, so it can't expire during a test.
    const int64_t now = std::time(nullptr);
    return TokenFor(R"({"id":")" + id + R"(","exp":)" + std::to_string(now + 3600) + R"(,"iat":)" +
                    std::to_string(now - 60) + "}");
  }

  // A request from `peer`, by default a platform service on loopback.
  http::Response Serve(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& peer = "127.0.0.1:40000") {
    http::Headers h;
    // Add rather than a replacing call: some rows send the same header twice and depend on both
    // values arriving in order.
    for (const auto& [k, v] : headers) h.Add(k, v);
    auto request = http::Request::Make(method, target, "", h);
    // No socket is involved, so the peer's address has to be set by hand. The filter uses it to
    // decide whether "Request-Type: service" counts.
    request.remote_address = peer;
    return server_.ServeRequest(std::move(request));
  }

  std::shared_ptr<redis::Commands> users_;
  std::string prefix_;
  std::vector<std::string> keys_;
  http::Server server_;
  // Requests that reached the handler. Tests compare differences or reset it first, since one
  // fixture serves many requests.
  int handled_ = 0;
  std::string seen_authorization_;
};

TEST_P(AuthFilterTest, RequestsTable) {
  // isShare has the wrong type on purpose: isSuper is true and settles the matter, so the row must
  // still give 200.
  const std::string super_user = User("super", R"({"isSuper":true,"isShare":"not read"})");
  const std::string share = User("share", R"({"isSuper":false,"isShare":true})");
  // The list is unsorted and holds node.view twice, so the lookup may rely neither on order nor on
  // single entries.
  const std::string plain = User("plain", R"({"isSuper":false,"isShare":false,"name":"p",)"
                                          R"("permissions":["node.view","reload.edit","node.view"]})");
  const std::string blank = User("blank", R"({"isSuper":false,"isShare":false,"permissions":[""]})");
  // Has no permissions at all. With the path /core the reply is 400 for the path, with
  // /core/node/5 it is 403, which shows that the path is checked before the list is read.
  const std::string no_list = User("nolist", R"({"isSuper":false,"isShare":false})");
  // This and the next four records hold node.view but have one member absent or of the wrong type.
  // A GET of /core/node/5 must then give 403, not fall back to the list.
  const std::string super_text = User("supertext", R"({"isSuper":"yes","permissions":["node.view"]})");
  const std::string no_super = User("nosuper", R"({"isShare":true,"permissions":["node.view"]})");
  const std::string share_number = User("sharenumber", R"({"isSuper":false,"isShare":1,"permissions":["node.view"]})");
  const std::string list_text = User("listtext", R"({"isSuper":false,"isShare":false,"permissions":"node.view"})");
  const std::string list_mixed = User("listmixed", R"({"isSuper":false,"isShare":false,"permissions":[1,"node.view"]})");
  // Not JSON at all, whereas the next record is valid JSON but no object. Both end in 400, with
  // different messages.
  const std::string not_json = User("notjson", "isSuper");
  const std::string array = User("array", R"([{"isSuper":true}])");

  const std::string p = "Bearer " + TokenOf(plain);
  const int64_t now = std::time(nullptr);
  const std::string expired = TokenFor(R"({"id":")" + plain + R"(","exp":)" + std::to_string(now - 60) + "}");
  // Wrong in two ways at once. The expected message is the one about the signature, so the
  // signature has to be checked before the expiry.
  const std::string expired_wrong_key =
      TokenFor(R"({"id":")" + plain + R"(","exp":)" + std::to_string(now - 60) + "}", "another key");
  // Signed with the right key by HMAC, with only the header naming RS256. The refusal must
  // therefore come from the algorithm's name, not from a signature that doesn't match.
  auto rs256 = token::SignWithHeader(token::Hmac::SHA256, R"({"alg":"RS256"})", R"({"id":"x"})", kSecret);

  using H = std::vector<std::pair<std::string, std::string>>;
  // Status and body are both compared. Refused HEAD requests and the preflight expect an empty
  // body, so their status alone tells the reason.
  struct Row {
    std::string name;
    std::string method;
    std::string target;
    H headers;
    int status;
    std::string body;  // a trailing "*" compares only what comes before it
  } rows[] = {
      // The token and where it comes from.
      {"no token", "GET", "/core/node/5", {}, 401, Reply("no token present in request")},
      {"empty header", "GET", "/core/node/5", {{"Authorization", ""}}, 401, Reply("no token present in request")},
      {"Bearer alone", "GET", "/core/node/5", {{"Authorization", "Bearer "}}, 401, Reply("no token present in request")},
      {"Bearer token", "GET", "/core/node/5", {{"Authorization", p}}, 200, "ok"},
      {"bearer token", "GET", "/core/node/5", {{"Authorization", "bearer " + TokenOf(plain)}}, 200, "ok"},
      {"bare token", "GET", "/core/node/5", {{"Authorization", TokenOf(plain)}}, 200, "ok"},
      {"only the first header counts", "GET", "/core/node/5", {{"Authorization", "x"}, {"Authorization", p}}, 401,
       Reply(std::string(token::kSegments))},
      {"query token", "GET", "/core/node/5?token=" + TokenOf(plain), {}, 200, "ok"},
      {"query token wins", "GET", "/core/node/5?token=" + TokenOf(plain), {{"Authorization", "Bearer x.y.z"}}, 200,
       "ok"},
      {"empty query token", "GET", "/core/node/5?token=", {{"Authorization", p}}, 200, "ok"},
      {"first query value empty", "GET", "/core/node/5?token=&token=" + TokenOf(plain), {}, 401,
       Reply("no token present in request")},
      {"Bearer in the query", "GET", "/core/node/5?token=Bearer%20" + TokenOf(plain), {}, 200, "ok"},
      {"bearer twice", "GET", "/core/node/5", {{"Authorization", "Bearer bearer " + TokenOf(plain)}}, 401,
       Reply(std::string(token::kBearer))},
      {"RS256", "GET", "/core/node/5", {{"Authorization", "Bearer " + *rs256}}, 401, Reply("token method error:RS256")},
      {"expired", "GET", "/core/node/5", {{"Authorization", "Bearer " + expired}}, 401, Reply("Token is expired")},
      {"expired, wrong key", "GET", "/core/node/5", {{"Authorization", "Bearer " + expired_wrong_key}}, 401,
       Reply("signature is invalid")},
      // Calls between services and public paths need no token.
      {"service call", "DELETE", "/core/configDb/1", {{"Request-Type", "service"}}, 200, "ok"},
      {"Service call", "GET", "/core/node/5", {{"Request-Type", "Service"}}, 401, Reply("no token present in request")},
      {"two Request-Type", "GET", "/core/node/5", {{"Request-Type", "service"}, {"Request-Type", "service"}}, 401,
       Reply("no token present in request")},
      {"login", "POST", "/core/auth/login", {}, 200, "ok"},
      {"API viewer", "GET", "/gatewayHttpclient/swagger/index.html", {}, 200, "ok"},
      {"API document", "GET", "/gatewayHttpclient/swagger/doc.json", {}, 200, "ok"},
      {"no dot, no static file", "GET", "/core/sitemap", {}, 401, Reply("no token present in request")},
      {"not the driver websocket", "GET", "/driver/wx1", {}, 401, Reply("no token present in request")},
      {"preflight", "OPTIONS", "/core/node/5", {}, 204, ""},
      // The user record.
      {"no id claim", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenFor(R"({"sub":"x"})")}}, 400,
       Reply("redis: nil")},
      {"numeric id", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenFor(R"({"id":5})")}}, 400,
       Reply("redis: nil")},
      {"unknown user", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(prefix_ + "nobody")}}, 400,
       Reply("redis: nil")},
      {"record not JSON", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(not_json)}}, 400,
       "{\"auth\":\"invalid JSON*"},
      {"record an array", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(array)}}, 400,
       Reply("cannot decode the user record: not a JSON object")},
      // Super users and shared accounts.
      {"super user, closed path", "DELETE", "/core/configDb/1", {{"Authorization", "Bearer " + TokenOf(super_user)}},
       200, "ok"},
      {"super user, HEAD", "HEAD", "/core/x", {{"Authorization", "Bearer " + TokenOf(super_user)}}, 200, "ok"},
      {"share GET", "GET", "/core/configDb/1", {{"Authorization", "Bearer " + TokenOf(share)}}, 200, "ok"},
      {"share POST", "POST", "/core/node", {{"Authorization", "Bearer " + TokenOf(share)}}, 403, Reply("无对应权限")},
      {"share HEAD", "HEAD", "/core/node", {{"Authorization", "Bearer " + TokenOf(share)}}, 403, ""},
      // Ordinary users.
      {"holds node.view", "GET", "/core/status/5", {{"Authorization", p}}, 200, "ok"},
      {"lacks status.view", "GET", "/core/status", {{"Authorization", p}}, 403, Reply("无对应权限")},
      {"lacks node.delete", "DELETE", "/core/node/5", {{"Authorization", p}}, 403, Reply("无对应权限")},
      {"holds reload.edit", "PUT", "/gatewayHttpclient/reload", {{"Authorization", p}}, 200, "ok"},
      {"closed path", "GET", "/core/configDb/1", {{"Authorization", p}}, 403, Reply("无对应权限")},
      {"closed path, encoded", "GET", "/core/configDb%2F1", {{"Authorization", p}}, 403, Reply("无对应权限")},
      {"one segment", "GET", "/core", {{"Authorization", p}}, 400, Reply("权限验证,URI无效")},
      {"HEAD needs the empty permission", "HEAD", "/core/node/5", {{"Authorization", p}}, 403, ""},
      {"empty permission held", "HEAD", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(blank)}}, 200, "ok"},
      {"no table entry", "DELETE", "/core/auth/changeToken", {{"Authorization", "Bearer " + TokenOf(blank)}}, 200,
       "ok"},
      {"handler error unchanged", "GET", "/core/node/fails", {{"Authorization", p}}, 409,
       "{\"node\":\"handler says no\"}\n"},
      // Records with a member of the wrong type where it is read.
      {"isSuper a text", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(super_text)}}, 403,
       Reply("无对应权限")},
      {"isSuper absent", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(no_super)}}, 403,
       Reply("无对应权限")},
      {"isShare a number", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(share_number)}}, 403,
       Reply("无对应权限")},
      {"permissions a text", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(list_text)}}, 403,
       Reply("无对应权限")},
      {"permissions with a number", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(list_mixed)}}, 403,
       Reply("无对应权限")},
      {"permissions absent, not read", "GET", "/core", {{"Authorization", "Bearer " + TokenOf(no_list)}}, 400,
       Reply("权限验证,URI无效")},
      {"permissions absent", "GET", "/core/node/5", {{"Authorization", "Bearer " + TokenOf(no_list)}}, 403,
       Reply("无对应权限")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The count runs on over the whole table, so each row is judged by the difference it makes.
    const int before = handled_;
    auto res = Serve(r.method, r.target, r.headers);
    EXPECT_EQ(res.status(), r.status);
    if (!r.body.empty() && r.body.back() == '*') {
      // Drops the star and compares the rest as a prefix, so the JSON parser's own wording after
      // "invalid JSON" doesn't matter.
      EXPECT_TRUE(res.body().starts_with(r.body.substr(0, r.body.size() - 1))) << res.body();
    } else {
      EXPECT_EQ(res.body(), r.body);
    }
    // A request reaches its handler once or not at all; refusals keep CORS.
    const bool passes = r.status == 200 || r.name == "handler error unchanged";
    // The preflight's 204 expects 0, because it is answered before the handler. The 409 row
    // expects 1, because that error comes from the handler.
    EXPECT_EQ(handled_ - before, passes ? 1 : 0);
    EXPECT_EQ(res.headers().Get("Access-Control-Allow-Origin"), "*");
  }
}

TEST_P(AuthFilterTest, ServiceCallsNeedNoTokenOnlyFromServiceNetworks) {
  const std::string plain = User("plain", R"({"isSuper":false,"isShare":false,"permissions":["node.view"]})");
  const std::vector<std::pair<std::string, std::string>> service = {{"Request-Type", "service"}};
  // A private IPv4 address, a private one mapped into IPv6, a unique local IPv6 address and the
  // IPv6 loopback. The mapped form must be judged by the IPv4 address inside it.
  for (const std::string peer : {"10.244.1.7:5000", "[::ffff:192.168.3.4]:5000", "[fd00::5]:5000", "[::1]:1"}) {
    handled_ = 0;
    // The table refuses this path to an ordinary user with 403, so a 200 without a token can only
    // come from the service rule.
    EXPECT_EQ(Serve("DELETE", "/core/configDb/1", service, peer).status(), 200) << peer;
    EXPECT_EQ(handled_, 1) << peer;
  }
  // Public addresses, one of them mapped into IPv6, and an empty one: a peer whose address is not
  // known gets no service rights.
  for (const std::string peer : {"203.0.113.9:40000", "[2001:db8::1]:40000", "[::ffff:8.8.8.8]:1", ""}) {
    handled_ = 0;
    auto res = Serve("DELETE", "/core/configDb/1", service, peer);
    EXPECT_EQ(res.status(), 401) << peer;
    EXPECT_EQ(res.body(), Reply("no token present in request")) << peer;
    // From outside the header counts for nothing: the token decides as for anyone.
    EXPECT_EQ(Serve("GET", "/core/node/5", {{"Request-Type", "service"}, {"Authorization", "Bearer " + TokenOf(plain)}},
                    peer).status(), 200) << peer;
    EXPECT_EQ(Serve("GET", "/core/auth/login", service, peer).status(), 200) << peer;
    // Of the three requests the first was refused; the one with a token and the login reached the
    // handler.
    EXPECT_EQ(handled_, 2) << peer;
  }
}

TEST_P(AuthFilterTest, QueryTokenReachesTheHandlerAsTheHeader) {
  const std::string id = User("q", R"({"isSuper":true})");
  const std::string t = TokenOf(id);
  auto res = Serve("GET", "/core/x?token=" + t, {{"Authorization", "Bearer old"}, {"Authorization", "older"}});
  EXPECT_EQ(res.status(), 200);
  // The query token replaces both Authorization headers, and the handler sees it bare, without
  // "Bearer ". Code behind the filter can thus read the token from one place.
  EXPECT_EQ(seen_authorization_, t);
}

// One token is used throughout, so the changing replies can come only from the record: 403 with an
// empty list, 200 once node.add is stored, and the missing-record error after deletion. Caching
// records in the filter would break this.
TEST_P(AuthFilterTest, RightsChangedInRedisCountFromTheNextRequest) {
  const std::string id = User("changing", R"({"isSuper":false,"isShare":false,"permissions":[]})");
  const std::string t = "Bearer " + TokenOf(id);
  EXPECT_EQ(Serve("POST", "/core/node", {{"Authorization", t}}).status(), 403);
  ASSERT_FALSE(users_->Set(id, R"({"isSuper":false,"isShare":false,"permissions":["node.add"]})"));
  EXPECT_EQ(Serve("POST", "/core/node", {{"Authorization", t}}).status(), 200);
  // Del gives the number of keys removed, so 1 proves that the record was there. TearDown deletes
  // the id again, which does nothing in Redis for a missing key.
  ASSERT_EQ(*users_->Del({id}), 1);
  EXPECT_EQ(Serve("POST", "/core/node", {{"Authorization", t}}).body(), Reply("redis: nil"));
}

// The parameter doubles as the suffix of the test's name, so a new value must consist of
// characters that GoogleTest allows there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Redis, AuthFilterTest, ::testing::Values("single", "cluster"),
                         [](const auto& info) { return info.param; });

TEST(AuthFilter, WithoutRedisRecordsAreRefusedAndPublicPathsPass) {
  http::Server server;
  // A null client stands for a service configured without Redis. The filter must turn it into an
  // error reply rather than use it.
  server.Use(AuthFilter({kSecret, nullptr}));
  server.SetErrorHandler(restful::HTTPErrorHandler);
  int handled = 0;
  server.Any("/*", [&](http::Exchange& x) -> http::Outcome {
    ++handled;
    x.response().String(200, "ok");
    return {};
  });
  // The token itself is valid, though it has no "exp". The request so gets past the token checks
  // and fails at the record, with 400 instead of 401.
  auto t = token::Sign(token::Hmac::SHA256, R"({"id":"u"})", kSecret);
  http::Headers h;
  h.Add("Authorization", "Bearer " + *t);
  auto res = server.ServeRequest(http::Request::Make("GET", "/core/node/5", "", h));
  EXPECT_EQ(res.status(), 400);
  EXPECT_EQ(res.body(), Reply("redis: client is not enabled"));
  // The login path needs neither token nor record, so it works without Redis. It is the one
  // request counted below.
  EXPECT_EQ(server.ServeRequest(http::Request::Make("GET", "/core/auth/login")).status(), 200);
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace service::middleware
