/*
 * Pins down the parts an outgoing HTTP request is put together from: header spelling, form
 * encoding, query strings, media types and the header list. Most tests walk a table and print the
 * failing input. The header tests search the lines of the plan that BuildHeaders returns, through
 * Has for a whole line and HasName for a name followed by a value.
 */
#include "srv/wire.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace srv {
namespace {

TEST(Wire, CanonicalHeaderKeys) {
  // A letter is raised at the start and after a hyphen and lowered elsewhere, so an underscore
  // starts no new word. A key with a space comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"accept", "Accept"},
      {"x_token", "X_token"},           {"-a-", "-A-"},              {"bad name", "bad name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Wire, FormEncoding) {
  EXPECT_EQ(FormEncode("x y"), "x+y");
  EXPECT_EQ(FormEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(FormEncode("a/b&c=d+e%"), "a%2Fb%26c%3Dd%2Be%25");
  // Encoding goes byte by byte, so one character of two UTF-8 bytes gives two escapes.
  EXPECT_EQ(FormEncode("\xC3\xBC"), "%C3%BC");
}

TEST(Wire, QueryIsSortedEncodedAndAppended) {
  const std::map<std::string, std::string> ab = {{"b", "2"}, {"a", "x y"}};
  struct Case {
    std::string url;
    std::map<std::string, std::string> params;
    std::string want;
  };
  // New parameters join an existing query with &, follow a bare ? directly and go in before a
  // fragment. With no parameters the URL stays as it was.
  const Case cases[] = {
      {"http://h/p?k=1", ab, "http://h/p?k=1&a=x+y&b=2"},
      {"http://h/p", ab, "http://h/p?a=x+y&b=2"},
      {"http://h/p?", ab, "http://h/p?a=x+y&b=2"},
      {"http://h/p#frag", {{"a", "1"}}, "http://h/p?a=1#frag"},
      {"http://h/p?k=1#f", {{"a", "1"}}, "http://h/p?k=1&a=1#f"},
      {"http://h/p?k=1", {}, "http://h/p?k=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendQuery(c.url, c.params), c.want) << c.url;
}

TEST(Wire, MediaTypes) {
  // Case and anything after a semicolon do not matter. After "json" a hyphen is accepted, while
  // the further letter in "application/jsonp" is not.
  for (const char* t : {"application/json", "text/json; charset=utf-8", "Application/JSON",
                        "application/ld+json", "application/json-patch"}) {
    EXPECT_TRUE(IsJsonType(t)) << t;
  }
  for (const char* t : {"text/plain", "image/json", "application/jsonp", "json", ""}) {
    EXPECT_FALSE(IsJsonType(t)) << t;
  }
  EXPECT_TRUE(IsXmlType("text/xml"));
  EXPECT_TRUE(IsXmlType("application/atom+xml; charset=utf-8"));
  EXPECT_FALSE(IsXmlType("application/json"));
}

bool Has(const HeaderPlan& plan, const std::string& line) {
  return std::find(plan.lines.begin(), plan.lines.end(), line) != plan.lines.end();
}

// The colon and space are part of the match, so a bare "Accept:" line does not count as a header
// with a value.
bool HasName(const HeaderPlan& plan, const std::string& name) {
  return std::any_of(plan.lines.begin(), plan.lines.end(),
                     [&](const std::string& l) { return l.starts_with(name + ": "); });
}

TEST(Wire, HeadersThisClientAdds) {
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    std::vector<std::string> present;  // exact lines
    std::vector<std::string> absent;   // header names not sent with a value
    bool gzip;
  };
  const std::string ua = "User-Agent: test-agent";
  // The method is compared by exact case: "get" keeps the default Content-Type, "GET" loses it.
  // Gzip is off for HEAD, for a Range request and when the caller names an Accept-Encoding. A JSON
  // or XML Content-Type set by the caller also becomes the Accept value, unless the caller set
  // one.
  const Case cases[] = {
      {"POST", {}, {"Content-Type: application/json", "Accept:", ua}, {"Accept"}, true},
      {"get", {}, {"Content-Type: application/json"}, {}, true},
      {"GET", {}, {"Content-Type:"}, {"Content-Type", "Accept"}, true},
      {"OPTIONS", {}, {"Content-Type:"}, {"Content-Type"}, true},
      {"HEAD", {}, {"Content-Type:"}, {"Content-Type"}, false},
      {"POST", {{"content-type", "text/plain"}}, {"Content-Type: text/plain", "Accept:"}, {"Accept"}, true},
      {"POST", {{"content-type", "application/xml"}}, {"Accept: application/xml"}, {}, true},
      {"GET", {{"Content-Type", "application/json"}}, {"Content-Type: application/json", "Accept: application/json"}, {}, true},
      {"POST", {{"content-type", "application/json"}, {"accept", "*/*"}}, {"Accept: */*"}, {}, true},
      {"POST", {{"user-agent", "mine"}}, {"User-Agent: mine"}, {}, true},
      {"POST", {{"x-api-key", "k"}, {"X-API-KEY", "k"}}, {"X-Api-Key: k"}, {}, true},
      {"POST", {{"Accept-Encoding", "br"}}, {"Accept-Encoding: br"}, {}, false},
      {"POST", {{"range", "bytes=0-1"}}, {"Range: bytes=0-1"}, {}, false},
      {"POST", {{"content-length", "5"}, {"host", "evil"}}, {}, {"Content-Length", "Host"}, true},
      {"POST", {{"x-empty", ""}}, {"X-Empty;"}, {}, true},
  };
  for (const auto& c : cases) {
    auto plan = BuildHeaders(c.method, c.headers, "test-agent");
    // Stops the test here on an error, since the checks below dereference the plan.
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    for (const auto& line : c.present) EXPECT_TRUE(Has(*plan, line)) << c.method << " " << line;
    for (const auto& name : c.absent) EXPECT_FALSE(HasName(*plan, name)) << c.method << " " << name;
    EXPECT_EQ(plan->accept_gzip, c.gzip) << c.method;
    // The caller's own User-Agent must replace the default one, not join it.
    const auto ua_lines = std::count_if(plan->lines.begin(), plan->lines.end(),
                                        [](const std::string& l) { return l.starts_with("User-Agent"); });
    EXPECT_EQ(ua_lines, 1);
  }
}

TEST(Wire, HeaderInjectionIsRefused) {
  // The NUL case gives its length of 3, as a plain literal would end at the NUL and test only "v".
  const std::map<std::string, std::string> bad[] = {
      {{"X-A", "v\r\nX-Injected: 1"}},
      {{"X-A", "v\nX"}},
      {{"X-A", std::string("v\0x", 3)}},
      {{"X-A\r\nX-B", "v"}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    auto plan = BuildHeaders("POST", headers, "ua");
    EXPECT_FALSE(plan.ok()) << headers.begin()->first;
  }
}

}  // namespace
}  // namespace srv
