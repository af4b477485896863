/*
 * Checks the API document as text, as parsed JSON and as served over HTTP. The first test renders
 * it with ReadDoc, parses it and follows key paths with a small lookup helper, then renders again
 * from an edited SwaggerInfo. The second mounts SwaggerHandler on a Server and hands it requests
 * directly, comparing status, content type and a piece of the body.
 */
#include "docs/docs.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace docs {
namespace {

namespace http = service::http;

// Descends one map key at a time and gives null at the first missing key; the result points into
// the document, which must outlive it.
const service::Value* Path(const service::Value& v, std::initializer_list<const char*> keys) {
  const service::Value* at = &v;
  for (const char* k : keys) {
    at = at->find(k);
    if (!at) return nullptr;
  }
  return at;
}

TEST(ApiDocument, RendersTheInfoIntoSwaggerJson) {
  const std::string text = ReadDoc();
  auto doc = service::json::Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().text() << "\n" << text;
  EXPECT_EQ(Path(*doc, {"swagger"})->as_string(), "2.0");
  EXPECT_EQ(Path(*doc, {"basePath"})->as_string(), "/gatewayHttpclient");
  ASSERT_TRUE(Path(*doc, {"schemes"})->is_list());
  EXPECT_TRUE(Path(*doc, {"schemes"})->as_list().empty());
  EXPECT_EQ(Path(*doc, {"info", "title"})->as_string(), "网关http客户端");
  EXPECT_EQ(Path(*doc, {"info", "description"})->as_string(), "云平台网关http客户端接口文档");
  EXPECT_EQ(Path(*doc, {"paths", "/debug", "post", "operationId"})->as_string(), "get-string");
  EXPECT_EQ(Path(*doc, {"paths", "/reload", "put", "summary"})->as_string(), "重载配置");
  for (const char* route : {"/metrics", "/status", "/status.json", "/deadletters"}) {
    EXPECT_TRUE(Path(*doc, {"paths", route, "get", "responses", "200"})) << route;
  }
  EXPECT_TRUE(Path(*doc, {"paths", "/deadletters", "delete", "responses", "200"}));
  EXPECT_TRUE(Path(*doc, {"paths", "/deadletters/replay", "post", "responses", "200"}));
  EXPECT_EQ(Path(*doc, {"securityDefinitions", "ApiKeyAuth", "name"})->as_string(), "Authorization");
  // Parsing discards whitespace, so the four-space indentation is checked on the raw text.
  EXPECT_NE(text.find("\n    \"swagger\": \"2.0\","), std::string::npos);

  SwaggerInfo info = swaggerInfo();
  // The line break has to be escaped in the rendered JSON, or the parse below fails.
  info.Description = "line one\nline two";
  info.Schemes = {"http", "https"};
  auto custom = service::json::Parse(ReadDoc(info));
  ASSERT_TRUE(custom.ok()) << custom.error().text();
  EXPECT_EQ(Path(*custom, {"info", "description"})->as_string(), "line one\nline two");
  EXPECT_EQ(Path(*custom, {"schemes"})->as_list().size(), 2u);
}

TEST(ApiDocument, ViewerRoutes) {
  http::Server server;
  server.Group("/gatewayHttpclient").GET("/swagger/*", SwaggerHandler);
  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string contains;
  };
  // The empty path asks for the viewer's directory itself, which answers 404 and not the index
  // page.
  std::vector<Case> cases = {
      {"index.html", 200, "text/html; charset=utf-8", "doc.json"},
      {"doc.json", 200, "application/json; charset=utf-8", "\"basePath\": \"/gatewayHttpclient\""},
      {"", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"missing.js", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  // The script and stylesheet are expected only when ViewerAssets holds more than one entry.
  if (ViewerAssets().size() > 1) {
    cases.push_back({"swagger-ui-bundle.js", 200, "application/javascript", "SwaggerUIBundle"});
    cases.push_back({"swagger-ui.css", 200, "text/css; charset=utf-8", ".swagger-ui"});
  }
  for (const auto& c : cases) {
    auto reply = server.ServeRequest(http::Request::Make("GET", "/gatewayHttpclient/swagger/" + c.path));
    EXPECT_EQ(reply.status(), c.status) << c.path;
    EXPECT_EQ(reply.headers().Get("Content-Type"), c.content_type) << c.path;
    EXPECT_NE(reply.body().find(c.contains), std::string::npos) << c.path;
  }
}

}  // namespace
}  // namespace docs
