// The real program with auth.middleware on: the management routes need a
// token of a user holding their permissions, the API document needs none,
// preflights are answered before the filter, and the key never reaches the
// output. Without a key the program refuses to start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "system/program.h"
#include "service/db/redis/client.h"
#include "service/db/testenv.h"
#include "service/token/token.h"
#include "srv/raw_server.h"
#include "srv/sender.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSecret = "Kx7#pQ2!mZ9$vL4w";

using systest::FreePort;

// The program with extra environment.
struct Program : systest::Program {
  explicit Program(const std::vector<std::string>& env) : systest::Program({}, env, "auth_system_") {}
};

// Sends one request and reports a failed exchange as a test failure without ending the test; the
// caller then gets a default reply instead of reading from an error. Refusals such as 401 and 403
// count as completed exchanges, so callers can compare them.
srv::HttpReply Call(const std::string& method, const std::string& url, const std::string& body = "",
                    std::map<std::string, std::string> headers = {}) {
  auto reply = srv::Send({method, url, std::move(headers), {}, 30, body});
  EXPECT_TRUE(reply.ok()) << url << ": " << reply.error().text();
  return reply.ok() ? *reply : srv::HttpReply{};
}

// Builds the environment for one run. The key is a parameter so that a test can start the program
// without one, and callers may append entries before they start it.
std::vector<std::string> Settings(const dbenv::Server& redis, int port, const std::string& secret) {
  // Trace level makes the later search of the output for the key and the token cover the detailed
  // log lines too.
  return {"SERVICE.ENABLE=true", "SERVICE.PORT=" + std::to_string(port), "LOG.LEVEL=trace",
          "AUTH.MIDDLEWARE=true", "AUTH.SECRET=" + secret,
          "REDIS.ENABLE=true", "REDIS.HOST=" + redis.host, "REDIS.PORT=" + std::to_string(redis.port),
          "REDIS.USERNAME=" + redis.user, "REDIS.PASSWORD=" + redis.pass,
          // The forwarding driver asks a platform on loopback that is not there.
          "TRAEFIK.ENABLE=true", "TRAEFIK.HOST=127.0.0.1", "TRAEFIK.PORT=1"};
}

TEST(AuthSystem, ManagementRoutesNeedTheirPermissions) {
  REQUIRE_REDIS(redis);
  service::db::redis::PoolClient::Options o;
  o.host = redis.host;
  o.port = redis.port;
  o.username = redis.user;
  o.password = redis.pass;
  auto users = service::db::redis::PoolClient::New(o);
  // The user ids double as Redis keys. The records expire after ten minutes, which clears them
  // even when a failed assertion ends the test before the Del calls.
  const std::string operator_id = dbenv::Unique("auth-operator-"), viewer_id = dbenv::Unique("auth-viewer-");
  // Set returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(users->Set(operator_id, R"({"isSuper":false,"isShare":false,"permissions":["reload.edit","debug.add"]})",
                          std::chrono::minutes(10)));
  ASSERT_FALSE(users->Set(viewer_id, R"({"isSuper":false,"isShare":true,"permissions":["reload.view"]})",
                          std::chrono::minutes(10)));
  const int64_t now = std::time(nullptr);
  // The token carries just the user's id and its times; the permissions come from the Redis record
  // stored under that id. An iat five seconds back tolerates a small clock difference, and exp
  // lies an hour ahead.
  auto token_of = [&](const std::string& id) {
    return "Bearer " + *service::token::Sign(service::token::Hmac::SHA256,
                                             R"({"id":")" + id + R"(","exp":)" + std::to_string(now + 3600) +
                                                 R"(,"iat":)" + std::to_string(now - 5) + "}",
                                             kSecret);
  };
  // The debug route sends its request here, so the recorded requests show whether a call got past
  // the filter: none after the refused call, exactly one after the operator's.
  srv::testing::RawServer endpoint([](size_t, const srv::testing::RawRequest&) {
    return srv::testing::RawServer::Reply(200, R"({"received":true})");
  });

  const int port = FreePort();
  Program program(Settings(redis, port, kSecret));
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/gatewayHttpclient";
  bool up = false;
  // Up to 600 rounds with 50 ms pauses give the program about 30 seconds, plus the time the probes
  // take. Wait(0s) yields -1 while it still runs, so an early exit ends the loop at once. The
  // probed document needs no token.
  for (int i = 0; i < 600 && !up && program.Wait(0s) == -1; ++i) {
    up = srv::Send({"GET", api + "/swagger/doc.json", {}, {}, 2, ""}).ok();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << program.Out();

  const std::string debug_body = R"({"name":"d","settings":{"url":")" + endpoint.Url("/in") + "\"}}";
  const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
  // The headers are taken by value, so the shared json map stays without a token.
  auto with = [&](std::map<std::string, std::string> h, const std::string& token) {
    h["Authorization"] = token;
    return h;
  };

  // Without a token: refused before the handlers run.
  auto reload = Call("PUT", api + "/reload");
  // 401 stands for a missing token; the 403 below stands for a token that was accepted but whose
  // user lacks the permission.
  EXPECT_EQ(reload.status, 401);
  EXPECT_EQ(reload.body, "{\"auth\":\"no token present in request\"}\n");
  auto debug = Call("POST", api + "/debug", debug_body, json);
  EXPECT_EQ(debug.status, 401);
  EXPECT_EQ(debug.body, "{\"auth\":\"no token present in request\"}\n");
  EXPECT_TRUE(endpoint.Requests().empty());

  // A shared account without the permissions: GET passes the filter (the
  // route then has no GET), PUT does not.
  EXPECT_EQ(Call("PUT", api + "/reload", "", {{"Authorization", token_of(viewer_id)}}).status, 403);
  auto get = Call("GET", api + "/reload", "", {{"Authorization", token_of(viewer_id)}});
  // A 404 instead of a 403 is the evidence that the filter let the request through to the router.
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "{\"_other\":\"Not Found\"}\n");

  // The operator holds reload.edit and debug.add.
  reload = Call("PUT", api + "/reload", "", {{"Authorization", token_of(operator_id)}});
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "{\"message\":\"重启成功\"}\n");
  debug = Call("POST", api + "/debug", debug_body, with(json, token_of(operator_id)));
  EXPECT_EQ(debug.status, 200) << debug.body;
  EXPECT_EQ(debug.body, R"({"received":true})");
  EXPECT_EQ(endpoint.Requests().size(), 1u);
  // ... also as the query parameter "token".
  const std::string bare = token_of(operator_id).substr(7);
  // The parameter holds the token without "Bearer ", the seven characters cut off by substr(7).
  EXPECT_EQ(Call("PUT", api + "/reload?token=" + bare).status, 200);

  // The API document and its viewer need no token; preflights never reach the filter.
  auto doc = Call("GET", api + "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("\"swagger\""), std::string::npos) << doc.body.substr(0, 200);
  EXPECT_EQ(Call("GET", api + "/swagger/index.html").status, 200);
  auto preflight = Call("OPTIONS", api + "/reload");
  EXPECT_EQ(preflight.status, 204);

  // The output is read after the program has ended, so lines written during shutdown are searched
  // as well.
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0) << program.Out();
  const std::string out = program.Out();
  EXPECT_EQ(out.find(kSecret), std::string::npos) << "the key in the output";
  // The text after the last dot is the signature. token_of uses one fixed time and HMAC is
  // deterministic, so the operator's tokens all share this signature and one search covers both
  // the header calls and the query call.
  EXPECT_EQ(out.find(bare.substr(bare.rfind('.') + 1)), std::string::npos) << "a token in the output";
  users->Del({operator_id});
  users->Del({viewer_id});
}

// One HTTP/1.1 request over a socket bound to `source`; the reply's status
// line and body, or "" when the exchange fails.
std::string CallFrom(const std::string& source, const std::string& host, int port, const std::string& request) {
  // A plain socket lets the caller choose the source address, which is the peer address the server
  // sees.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // The zeroed source port lets the kernel pick a free one at bind.
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  // After ten seconds without data recv fails and ends the read loop, so a silent server cannot
  // hang the test; whatever has arrived by then is returned.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  // bind has to come before connect, which would otherwise let the kernel choose the source
  // address. A partial send counts as a failed exchange.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until the server closes the connection, so the request has to ask for that.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// "Request-Type: service" needs no token only from auth.serviceNetworks: the
// server listens on 127.0.0.2 and trusts 127.0.0.1 alone.
TEST(AuthSystem, ServiceCallsFromOutsideTheServiceNetworksNeedAToken) {
  REQUIRE_REDIS(redis);
  const int port = FreePort();
  auto env = Settings(redis, port, kSecret);
  env.push_back("SERVICE.HOST=127.0.0.2");
  // Both addresses lie in the default loopback range; without this narrower list the second call
  // would count as a service call too.
  env.push_back("AUTH.SERVICENETWORKS=127.0.0.1/32");
  Program program(env);
  // "Connection: close" is what ends the read loop in CallFrom without waiting for its time limit.
  const std::string request = "PUT /gatewayHttpclient/reload HTTP/1.1\r\nHost: 127.0.0.2\r\n"
                              "Request-Type: service\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string inside;
  // The polled call is itself the call under test: an empty reply means the server is not up yet,
  // and the first other reply is judged below.
  for (int i = 0; i < 600 && inside.empty() && program.Wait(0s) == -1; ++i) {
    inside = CallFrom("127.0.0.1", "127.0.0.2", port, request);
    if (inside.empty()) std::this_thread::sleep_for(50ms);
  }
  // rfind with position 0 can match only at the start, so this checks the beginning of the status
  // line.
  EXPECT_EQ(inside.rfind("HTTP/1.1 200", 0), 0u) << inside << program.Out();
  EXPECT_NE(inside.find("重启成功"), std::string::npos) << inside;

  // The same bytes go to the same server and only the source address differs, so the 401 must come
  // from the network list.
  const std::string outside = CallFrom("127.0.0.2", "127.0.0.2", port, request);
  EXPECT_EQ(outside.rfind("HTTP/1.1 401", 0), 0u) << outside;
  EXPECT_NE(outside.find("{\"auth\":\"no token present in request\"}"), std::string::npos) << outside;

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0) << program.Out();
}

TEST(AuthSystem, RefusesToStartWithABadServiceNetwork) {
  REQUIRE_REDIS(redis);
  auto env = Settings(redis, FreePort(), kSecret);
  // The first entry is valid and the second has a prefix length above 32. The bad entry must stop
  // the start rather than be dropped, and the fatal output must name both the entry and the
  // setting.
  env.push_back("AUTH.SERVICENETWORKS=127.0.0.0/8,10.0.0.0/33");
  Program program(env);
  // No signal is sent: the program has to end by itself with status 1.
  EXPECT_EQ(program.Wait(), 1) << program.Out();
  const std::string out = program.Out();
  EXPECT_NE(out.find("level=fatal"), std::string::npos) << out;
  EXPECT_NE(out.find("bad CIDR"), std::string::npos) << out;
  EXPECT_NE(out.find("10.0.0.0/33"), std::string::npos) << out;
  EXPECT_NE(out.find("auth.serviceNetworks"), std::string::npos) << out;
}

// The remaining settings are the ones the first test starts with, apart from the port, so the
// refusal comes down to the key.
TEST(AuthSystem, RefusesToStartWithoutAKey) {
  REQUIRE_REDIS(redis);
  const int port = FreePort();
  Program program(Settings(redis, port, ""));
  EXPECT_EQ(program.Wait(), 1) << program.Out();
  const std::string out = program.Out();
  EXPECT_NE(out.find("level=fatal"), std::string::npos) << out;
  EXPECT_NE(out.find("auth.secret"), std::string::npos) << out;
}

}  // namespace
