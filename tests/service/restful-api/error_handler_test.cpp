/*
 * Runs HTTPErrorHandler in two ways. A table of outcomes goes straight to it with an exchange
 * built by hand, which pins status, body and content type; then a server calls it after route
 * handlers that return an error, which shows what it leaves alone. The last test checks the text
 * of HTTPError and that an Outcome still gives back the concrete error.
 */
#include "service/restful-api/error_handler.h"

#include <gtest/gtest.h>

#include "service/http/server.h"
#include "service/restful-api/http_error.h"

namespace service::restful {
namespace {

// One row: the outcome handed over, the request it answers and the exact reply. Bodies are
// compared whole, with the newline that ends the JSON.
struct Case {
  std::string name;
  http::Outcome error;
  std::string method, target;
  int status;
  std::string body;
};

TEST(HTTPErrorHandler, ChoosesStatusMemberAndBodyByKindOfError) {
  // An empty key and errors that are no HTTPError go under _other. A plain error answers 400 with
  // a fixed text, so its own text stays out of the reply. For pretty only the presence counts:
  // pretty=0 still indents. The literal with \xff is split before the b because \xffb would be
  // read as one hex escape.
  const std::vector<Case> cases = {
      {"HTTPError", NewHTTPError(401, "auth", "token expired"), "GET", "/x", 401, "{\"auth\":\"token expired\"}\n"},
      {"empty key", NewHTTPError(400, "", "url为空"), "POST", "/x", 400, "{\"_other\":\"url为空\"}\n"},
      {"framework 404", http::NotFoundError(), "GET", "/x", 404, "{\"_other\":\"Not Found\"}\n"},
      {"framework 405", http::MethodNotAllowedError(), "GET", "/x", 405, "{\"_other\":\"Method Not Allowed\"}\n"},
      {"framework own message", http::HttpError(415, "Unsupported Media Type", Error("why")), "POST", "/x", 415,
       "{\"_other\":\"Unsupported Media Type\"}\n"},
      {"plain error hides its text", Error("db: secret dsn failed"), "GET", "/x", 400,
       "{\"_other\":\"Bad Request\"}\n"},
      {"pretty without value", http::NotFoundError(), "GET", "/x?pretty", 404,
       "{\n  \"_other\": \"Not Found\"\n}\n"},
      {"pretty with value", NewHTTPError(403, "auth", "no"), "GET", "/x?a=1&pretty=0", 403,
       "{\n  \"auth\": \"no\"\n}\n"},
      {"html characters escaped", NewHTTPError(400, "k<&>", "<b>&\"\\\n\x01"), "GET", "/x", 400,
       "{\"k\\u003c\\u0026\\u003e\":\"\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\"}\n"},
      {"invalid utf-8 replaced", NewHTTPError(400, "k", "a\xff" "b"), "GET", "/x", 400,
       "{\"k\":\"a\\ufffdb\"}\n"},
      {"head has no body", NewHTTPError(401, "auth", "x"), "HEAD", "/x", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = http::Request::Make(c.method, c.target);
    http::Response res;
    http::ErrorHandler eh = HTTPErrorHandler;
    http::Exchange x(req, res, eh);
    HTTPErrorHandler(c.error, x);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
    if (c.method != "HEAD") {
      EXPECT_EQ(res.headers().Get("Content-Type"), "application/json; charset=UTF-8");
    }
  }
}

TEST(HTTPErrorHandler, LeavesAStartedReplyAndAChosenContentTypeAlone) {
  http::Server server;
  server.SetErrorHandler(HTTPErrorHandler);
  // The reply is already written when the error comes back, so neither status nor body may change.
  server.GET("/written", [](http::Exchange& x) -> http::Outcome {
    x.response().String(202, "done");
    return NewHTTPError(500, "late", "ignored");
  });
  // Only the content type is kept here; the body is still the handler's JSON.
  server.GET("/typed", [](http::Exchange& x) -> http::Outcome {
    x.response().headers().Set("Content-Type", "application/problem+json");
    return NewHTTPError(409, "k", "v");
  });
  auto written = server.ServeRequest(http::Request::Make("GET", "/written"));
  EXPECT_EQ(written.status(), 202);
  EXPECT_EQ(written.body(), "done");
  auto typed = server.ServeRequest(http::Request::Make("GET", "/typed"));
  EXPECT_EQ(typed.status(), 409);
  EXPECT_EQ(typed.headers().Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(typed.body(), "{\"k\":\"v\"}\n");
}

TEST(HTTPError, TextIsKeyColonMessage) {
  EXPECT_EQ(HTTPError(400, "auth", "bad token").Text(), "auth: bad token");
  http::Outcome o = NewHTTPError(400, "gateway", "url为空");
  ASSERT_NE(o.As<HTTPError>(), nullptr);
  EXPECT_EQ(o.As<HTTPError>()->Code, 400);
  EXPECT_EQ(o.text(), "gateway: url为空");
}

}  // namespace
}  // namespace service::restful
