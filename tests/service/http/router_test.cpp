/*
 * Fills one router with overlapping fixed, parameter and catch-all patterns, then looks up a table
 * of method and path pairs. Each row names the route that must win and its captured parameters, or
 * the error status when nothing fits.
 */
#include "service/http/router.h"

#include <gtest/gtest.h>

namespace service::http {
namespace {

TEST(Router, PicksTheMostSpecificRouteAndTellsNotFoundFromWrongMethod) {
  Router router;
  for (auto [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/g/reload"},
           {"POST", "/g/debug"},
           {"GET", "/g/swagger/*"},
           {"*", "/g"},
           {"*", "/g/*"},
           {"GET", "/items/:id"},
           {"GET", "/items/:id/tags/:tag"},
           {"GET", "/items/new"},
           {"POST", "/only-post"}}) {
    router.Add(method, pattern, [p = pattern](Exchange&) { return Outcome(); });
  }
  // A status of 0 marks a row that must find a handler. Otherwise it is the expected error: 405
  // when the path exists only under another method, as for GET on /only-post, and 404 when no
  // pattern matches the path.
  struct Case { std::string method, path; std::string route; int status; std::map<std::string, std::string> params; };
  const std::vector<Case> cases = {
      {"PUT", "/g/reload", "/g/reload", 0, {}},
      // Another method on a served path falls to the catch-all, which serves every method.
      {"GET", "/g/reload", "/g/*", 0, {{"*", "reload"}}},
      {"GET", "/g/swagger/index.html", "/g/swagger/*", 0, {{"*", "index.html"}}},
      {"POST", "/g/swagger/index.html", "/g/*", 0, {{"*", "swagger/index.html"}}},
      {"DELETE", "/g", "/g", 0, {}},
      {"GET", "/g/", "/g/*", 0, {{"*", ""}}},
      {"GET", "/items/new", "/items/new", 0, {}},
      {"GET", "/items/42", "/items/:id", 0, {{"id", "42"}}},
      {"GET", "/items/42/tags/t", "/items/:id/tags/:tag", 0, {{"id", "42"}, {"tag", "t"}}},
      {"GET", "/items/42/x", "", 404, {}},
      {"GET", "/gx", "", 404, {}},
      {"GET", "/only-post", "", 405, {}},
      {"GET", "/", "", 404, {}},
  };
  for (const auto& c : cases) {
    auto m = router.Find(c.method, c.path);
    SCOPED_TRACE(c.method + " " + c.path);
    if (c.status != 0) {
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_EQ(m.error_status, c.status);
      continue;
    }
    ASSERT_NE(m.handler, nullptr);
    EXPECT_EQ(m.route, c.route);
    // Copied into a map so that the comparison does not depend on the order in which the router
    // lists the parameters.
    std::map<std::string, std::string> got(m.params.begin(), m.params.end());
    EXPECT_EQ(got, c.params);
  }
}

}  // namespace
}  // namespace service::http
