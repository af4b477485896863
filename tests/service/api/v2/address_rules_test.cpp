// The text rules of request addresses, replies and the proxy choice.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/api/v2/proxy.h"
#include "service/api/v2/reply.h"
#include "service/api/v2/url.h"

namespace service::api::v2 {
namespace {

TEST(Escaping, PathAndFormRules) {
  struct Case {
    std::string in, path, form;
  };
  const std::vector<Case> cases = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"$&+,/:;=@", "$&+,/:;=@", "%24%26%2B%2C%2F%3A%3B%3D%40"},
      {"a b", "a%20b", "a+b"},
      {"%?#", "%25%3F%23", "%25%3F%23"},
      {"{\"k\"}", "%7B%22k%22%7D", "%7B%22k%22%7D"},
      {"\xe4\xb8\xad", "%E4%B8%AD", "%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(FormEscape(c.in), c.form) << c.in;
  }
}

TEST(Escaping, QueryIsSortedByNameAndUrlTextIsStandard) {
  EXPECT_EQ(EncodeQuery({{"query", "{}"}, {"archive", "true"}}), "archive=true&query=%7B%7D");
  EXPECT_EQ(EncodeQuery({{"appkey", "k"}, {"appsecret", "a b"}}), "appkey=k&appsecret=a+b");
  EXPECT_EQ(EncodeQuery({}), "");

  EXPECT_EQ((Url{"http", "h:1", "core/node/a b", ""}).String(), "http://h:1/core/node/a%20b");
  EXPECT_EQ((Url{"https", "[fd00::1]:80", "x", "a=1"}).String(), "https://[fd00::1]:80/x?a=1");

  EXPECT_EQ(JoinHostPort("fd00::1", 80), "[fd00::1]:80");
  EXPECT_EQ(JoinHostPort("api-gateway", 80), "api-gateway:80");
}

TEST(Replies, JsonMediaTypes) {
  const std::map<std::string, bool> cases = {
      {"application/json", true},
      {"APPLICATION/JSON; charset=utf-8", true},
      {"text/json", true},
      {"application/vnd.x+json", true},
      {"application/json-patch", true},
      {" application/json ", true},
      {"text/plain", false},
      {"application/xml", false},
      {"image/json", false},
      {"application/jsonx", false},
      {"", false},
      {"json", false},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(IsJsonMediaType(type), want) << type;
}

TEST(Replies, TrimAndSecretMasking) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");

  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(GET "http://h/core/auth/token?appkey=k&appsecret=p%2Fq": refused)",
       R"(GET "http://h/core/auth/token?appkey=k&appsecret=***": refused)"},
      {"appsecret=p%2Fq&x=1 and again appsecret=zz", "appsecret=***&x=1 and again appsecret=***"},
      {"the secret p/q in plain", "the secret *** in plain"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in, "p/q"), c.want);
}

TEST(Proxy, ChosenFromEitherLetterCaseUnlessExcluded) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string name;
    Env env;
    std::string scheme, host;
    std::string want_proxy, want_no_proxy;
  };
  const std::vector<Case> cases = {
      {"upper-case HTTP_PROXY for http",
       {{"HTTP_PROXY", "http://p:1"}},
       "http",
       "core:9000",
       "http://p:1",
       ""},
      {"lower-case http_proxy", {{"http_proxy", "http://p:2"}}, "http", "core", "http://p:2", ""},
      {"upper case wins",
       {{"HTTP_PROXY", "http://A"}, {"http_proxy", "http://b"}},
       "http",
       "core",
       "http://A",
       ""},
      {"https uses HTTPS_PROXY only", {{"HTTP_PROXY", "http://p"}}, "https", "core", "", ""},
      {"https_proxy lower case", {{"https_proxy", "http://s"}}, "https", "core", "http://s", ""},
      {"NO_PROXY passed on",
       {{"HTTP_PROXY", "http://p"}, {"no_proxy", "core,.lan"}},
       "http",
       "core",
       "http://p",
       "core,.lan"},
      {"loopback never proxied", {{"HTTP_PROXY", "http://p"}}, "http", "127.0.0.1:80", "", ""},
      {"localhost never proxied", {{"HTTP_PROXY", "http://p"}}, "http", "localhost:9000", "", ""},
      {"IPv6 loopback never proxied", {{"HTTP_PROXY", "http://p"}}, "http", "[::1]:80", "", ""},
      {"IPv6 other host proxied",
       {{"HTTP_PROXY", "http://p"}},
       "http",
       "[fd00::1]:80",
       "http://p",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyFor(c.scheme, c.host, [&](std::string_view name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got.proxy, c.want_proxy);
    EXPECT_EQ(got.no_proxy, c.want_no_proxy);
  }
}

}  // namespace
}  // namespace service::api::v2
