/*
 * Runs the CORS, panic recovery and gzip middleware on requests built in memory and passed to
 * ServeRequest, so no socket is involved. The fixture puts CORS outside recovery and counts
 * handler and error handler calls, which lets a test tell who produced a reply. The gzip test
 * builds its own server, because it is about the moment at which a group gets its middleware.
 */
#include "service/http/middleware.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "service/http/server.h"

namespace service::http {
namespace {

// Adding 16 to the window bits makes zlib expect a gzip header and trailer. The input is inflated
// in a single call into 64 KiB, so a longer result, like a cut or damaged stream, does not reach
// Z_STREAM_END and comes back as "<corrupt>".
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(64 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

// The application's CORS settings, with a route that fails and one that works.
class MiddlewareTest : public ::testing::Test {
 protected:
  MiddlewareTest() {
    CorsConfig cors;
    cors.allow_headers = {"Authorization", "Origin", "Content-Type", "Accept"};
    cors.expose_headers = {"count", "token"};
    // The order matters: CORS, added first, wraps recovery and has set its headers before a
    // handler further in can throw.
    server.Use(Cors(cors));
    server.Use(Recover());
    server.SetErrorHandler([this](const Outcome& e, Exchange& x) {
      ++errors;
      last_error = e.text();
      // An HttpError keeps its own code, so a missing route stays 404, and anything else becomes
      // 400. A reply that is already committed is left alone.
      if (!x.response().committed()) x.response().String(e.As<HttpError>() ? e.As<HttpError>()->code() : 400, "err");
    });
    server.GET("/ok", [this](Exchange& x) {
      ++handled;
      x.response().String(200, "fine");
      return Outcome();
    });
  }
  Server server;
  int handled = 0;
  int errors = 0;
  std::string last_error;
};

TEST_F(MiddlewareTest, CorsHeadersOnEveryReplyWithOrWithoutOrigin) {
  for (auto [path, origin, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"/ok", "", 200}, {"/ok", "http://a.example", 200}, {"/missing", "", 404}}) {
    Headers h;
    if (!origin.empty()) h.Add("Origin", origin);
    auto res = server.ServeRequest(Request::Make("GET", path, "", h));
    SCOPED_TRACE(path + " " + origin);
    EXPECT_EQ(res.status(), status);
    EXPECT_EQ(res.headers().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers().Get("Access-Control-Expose-Headers"), "count,token");
    EXPECT_EQ(res.headers().Values("Vary"), std::vector<std::string>{"Origin"});
    EXPECT_FALSE(res.headers().Has("Access-Control-Allow-Credentials"));
  }
}

TEST_F(MiddlewareTest, PreflightAnsweredBeforeRoutingForAnyPath) {
  for (std::string path : {"/ok", "/no/route/here"}) {
    auto res = server.ServeRequest(Request::Make("OPTIONS", path));
    SCOPED_TRACE(path);
    EXPECT_EQ(res.status(), 204);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(res.headers().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers().Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
    EXPECT_EQ(res.headers().Get("Access-Control-Allow-Headers"), "Authorization,Origin,Content-Type,Accept");
    EXPECT_EQ(res.headers().Values("Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
    EXPECT_FALSE(res.headers().Has("Access-Control-Max-Age"));
    EXPECT_FALSE(res.headers().Has("Access-Control-Expose-Headers"));
  }
  // No handler and no error call means the middleware answered by itself, without passing the
  // request on to routing. Otherwise the unknown path would have raised a 404.
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(errors, 0);
}

TEST_F(MiddlewareTest, RecoverLogsThePanicAndAnswersOnceThroughTheErrorHandler) {
  server.GET("/throw-exception", [](Exchange&) -> Outcome { throw std::runtime_error("boom"); });
  server.GET("/throw-text", [](Exchange&) -> Outcome { throw "text value"; });
  // A thrown int carries no text, so it is reported under a fixed message.
  server.GET("/throw-int", [](Exchange&) -> Outcome { throw 7; });
  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/throw-exception", "boom"}, {"/throw-text", "text value"}, {"/throw-int", "unknown panic"}}) {
    errors = 0;
    testing::internal::CaptureStdout();
    auto res = server.ServeRequest(Request::Make("GET", path));
    std::string out = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(path);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("[PANIC RECOVER] " + text + " ", 0), 0u) << out;
    // The first term covers the fixed parts of the log line and the second the message, which
    // leaves at most 4096 bytes for whatever else is logged.
    EXPECT_LE(out.size(), std::string("[PANIC RECOVER]  \n").size() + text.size() + 4096);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(last_error, text);
    EXPECT_EQ(res.status(), 400);
    // CORS ran before the panic: its headers survive on the error reply.
    EXPECT_EQ(res.headers().Get("Access-Control-Allow-Origin"), "*");
  }
  // The server keeps serving afterwards.
  EXPECT_EQ(server.ServeRequest(Request::Make("GET", "/ok")).status(), 200);
}

TEST(Gzip, RoutesTakeTheGroupMiddlewareTheyFindWhenAdded) {
  Server server;
  auto group = server.Group("/g");
  const std::string big(2000, 'x');
  auto reply = [big](Exchange& x) {
    x.response().Json(200, big);
    return Outcome();
  };
  group.GET("/plain", reply);
  // Added between two routes on purpose: /plain was registered before it and must stay untouched,
  // while /packed and /fails get it.
  group.Use(Gzip(5));
  group.GET("/packed", reply);
  group.GET("/fails", [](Exchange&) { return Outcome(HttpError(418)); });

  Headers accepts;
  accepts.Add("Accept-Encoding", "deflate, gzip");
  auto plain = server.ServeRequest(Request::Make("GET", "/g/plain", "", accepts));
  EXPECT_EQ(plain.body(), big);
  EXPECT_FALSE(plain.headers().Has("Vary"));
  EXPECT_FALSE(plain.headers().Has("Content-Encoding"));

  auto packed = server.ServeRequest(Request::Make("GET", "/g/packed", "", accepts));
  EXPECT_EQ(packed.headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.headers().Get("Vary"), "Accept-Encoding");
  EXPECT_LT(packed.body().size(), big.size());
  EXPECT_EQ(Gunzip(packed.body()), big);

  auto identity = server.ServeRequest(Request::Make("GET", "/g/packed"));
  EXPECT_EQ(identity.body(), big);
  // The reply depends on Accept-Encoding even when it is not compressed. Without Vary, a cache
  // could hand the wrong form to another client.
  EXPECT_EQ(identity.headers().Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(identity.headers().Has("Content-Encoding"));

  auto failed = server.ServeRequest(Request::Make("GET", "/g/fails", "", accepts));
  EXPECT_EQ(failed.status(), 418);
  EXPECT_EQ(failed.headers().Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(failed.headers().Has("Content-Encoding"));
}

}  // namespace
}  // namespace service::http
