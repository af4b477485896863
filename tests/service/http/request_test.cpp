/*
 * Checks how a request target is split and decoded into path and query, and how headers are
 * stored. Everything runs on values in memory, without a server.
 */
#include "service/http/request.h"

#include <gtest/gtest.h>

namespace service::http {
namespace {

TEST(Query, ParsesInOrderDecodesAndSkipsBrokenPairs) {
  struct Case { std::string raw; QueryParams want; };
  // In the fourth case the plus and %20 both become spaces, x is dropped because %zz is not
  // hexadecimal, the empty piece between the ampersands is skipped, and %41 becomes A. The fifth
  // shows that pairs are split before decoding, so an escaped = or & stays part of the name or
  // value.
  const std::vector<Case> cases = {
      {"", {}},
      {"pretty", {{"pretty", ""}}},
      {"a=1&b=&a=2", {{"a", "1"}, {"b", ""}, {"a", "2"}}},
      {"q=a+b%20c&x=%zz&&y=%41", {{"q", "a b c"}, {"y", "A"}}},
      {"k%3D=v%26w", {{"k=", "v&w"}}},
      {"t=%4", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
}

TEST(Request, MakeSplitsTargetIntoPathAndQuery) {
  auto r = Request::Make("GET", "/a%20b/c?pretty&x=1", "body", {});
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "pretty&x=1");
  EXPECT_TRUE(r.HasQuery("pretty"));
  EXPECT_FALSE(r.HasQuery("pretty2"));
  EXPECT_EQ(r.QueryParam("x"), "1");
  EXPECT_EQ(r.QueryParam("y"), std::nullopt);
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(Request::Make("GET", "").path, "/");
  // A path that does not decode is kept as sent rather than dropped.
  EXPECT_EQ(Request::Make("GET", "/a%zz").path, "/a%zz");
}

TEST(Headers, NamesMatchWithoutCaseAndSetReplacesEveryValue) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("vary", "Accept-Encoding");
  EXPECT_EQ(h.Values("VARY"), (std::vector<std::string>{"Origin", "Accept-Encoding"}));
  // Replaces both values added above, although they were added under different spellings of the
  // name.
  h.Set("VARY", "x");
  EXPECT_EQ(h.Values("vary"), std::vector<std::string>{"x"});
  h.Del("Vary");
  EXPECT_FALSE(h.Has("vary"));
  EXPECT_EQ(h.Get("vary"), "");
}

}  // namespace
}  // namespace service::http
