/*
 * Pins how a request is mapped to the access it needs. IsExemptPath decides from the path alone
 * whether a rule exempts it, while RequiredPermission turns the method and the output of
 * PathSegments into a permission name. The permission test therefore sends its paths through the
 * real splitter, and a change in splitting can break it too. Near misses stand beside the matches
 * to mark where a rule ends.
 */
#include "service/middleware/rules.h"

#include <gtest/gtest.h>

namespace service::middleware {
namespace {

// The kinds of rule do not mix: /core/file/json fails although /core/file/js is an exact rule and
// .json a known extension, because the first needs the whole path and the second a dot. Prefixes
// count from the start of the path, so /x/core/ws fails, but the driver page pattern may begin
// later and needs a non-empty middle part without a newline.
TEST(ExemptPaths, TableRulesPatternsAndTheirLimits) {
  struct Row {
    std::string path;
    bool exempt;
  } rows[] = {
      // Exact rules, and what they do not cover.
      {"/core/auth/login", true}, {"/core/auth/login/", false}, {"/core/auth/loginx", false},
      {"/core/time", true}, {"/core/time/1", false}, {"/core/file/js", true}, {"/core/setting", true},
      {"/core/settings", false}, {"/core/node/import/excel/template", true}, {"/core/auth/user", true},
      // Prefix rules need no segment boundary.
      {"/core/catalog/1", true}, {"/core/catalogs", true}, {"/core/wsdl", true}, {"/core/auth/phone/code", true},
      {"/core/auth/captcha123", true}, {"/x/core/ws", false},
      // The driver's websocket: the "/driver/ws" prefix only.
      {"/driver/ws", true}, {"/driver/wsx/1", true}, {"/driver/wx1", false}, {"/driver/w", false},
      {"/core/driver/ws/1", false}, {"/driver/w?", false},
      // Static files need the dot before a known extension, in any case.
      {"/index.html", true}, {"/doc.JSON", true}, {"/gatewayHttpclient/swagger/index.html", true},
      {"/gatewayHttpclient/swagger/doc.json", true}, {"/a/b.Mp4", true}, {"/a/app.js.map", true},
      {"/\xff/app.css", true}, {"/a/style.c\xc5\xbf\xc5\xbf", true},  // "ſ" folds to "s"
      {"/sitemap", false}, {"/core/node/js", false}, {"/core/file/json", false}, {"/core/notes_txt", false},
      {"/a.html/", false}, {"/a.html\n", false}, {"/a.exe", false}, {"/gatewayHttpclient/metrics", false},
      // The status page's data is no static file.
      {"/gatewayHttpclient/status.json", false}, {"/gatewayHttpclient/status", false},
      // A driver's configuration page anywhere in the path.
      {"/driver/driver/abc/config", true}, {"/x/driver/driver/a/b/configure", true},
      {"/driver/driver/\xff/config", true}, {"/driver/driver//config", false},
      {"/driver/driver/a\nb/config", false}, {"/driver/driver/config", false},
      // Everything else.
      {"/", false}, {"", false}, {"/core/node/5", false}, {"/gatewayHttpclient/reload", false},
  };
  // The quotes make an empty path or a trailing newline visible in a failure message.
  for (const Row& r : rows) EXPECT_EQ(IsExemptPath(r.path), r.exempt) << '"' << r.path << '"';
}

// Whatever stands before the first slash is dropped: nothing for "/core", but "core" for
// "core/node". Later empty parts stay, so a trailing slash adds a segment. That matters because
// RequiredPermission treats two segments differently from three.
TEST(PathSegments, DropOnlyTheFirstPart) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(PathSegments("/core/node/5"), (V{"core", "node", "5"}));
  EXPECT_EQ(PathSegments("/core/node/"), (V{"core", "node", ""}));
  EXPECT_EQ(PathSegments("/core"), (V{"core"}));
  EXPECT_EQ(PathSegments("//x"), (V{"", "x"}));
  EXPECT_EQ(PathSegments("core/node"), (V{"node"}));
  EXPECT_EQ(PathSegments(""), V{});
}

// By default the name is the second segment plus a suffix for the method, so PUT /core/node/5
// gives node.edit. Methods are compared with their case, so "get" finds no suffix and gives an
// empty name.
TEST(RequiredPermission, ByGroupMethodAndThirdSegment) {
  // For report and warning a known third segment outranks the method: POST /core/report/query
  // gives report.view, while POST /core/report gives report.add. Such a word is not treated as an
  // id either: GET /core/report/all gives an empty name, GET /core/report/5 gives report.view.
  struct Row {
    const char* method;
    const char* path;
    const char* permission;
  } rows[] = {
      // The default table, for any group, the management routes included.
      {"GET", "/core/node/5", "node.view"}, {"POST", "/core/node", "node.add"}, {"PUT", "/core/node/5", "node.edit"},
      {"PATCH", "/core/node/5", "node.edit"}, {"DELETE", "/core/node/5", "node.delete"},
      {"PUT", "/gatewayHttpclient/reload", "reload.edit"}, {"POST", "/gatewayHttpclient/debug", "debug.add"},
      {"GET", "/gatewayHttpclient/metrics", "metrics.view"}, {"GET", "/core/", ".view"},
      {"GET", "/gatewayHttpclient/deadletters", "deadletters.view"},
      {"POST", "/gatewayHttpclient/deadletters/replay", "deadletters.add"},
      {"DELETE", "/gatewayHttpclient/deadletters", "deadletters.delete"},
      {"HEAD", "/core/node/5", ""}, {"OPTIONS", "/core/node", ""}, {"get", "/core/node", ""},
      // The dashboard's parts.
      {"PATCH", "/core/svg/1", "dashboard.edit"}, {"GET", "/core/catalog", "dashboard.view"},
      {"POST", "/core/dashboardDraft", "dashboard.add"}, {"DELETE", "/core/svg", "dashboard.delete"},
      // Special tables with two segments: card, data, media, component only.
      {"GET", "/core/card", "node.edit"}, {"GET", "/core/data", "data.view"}, {"POST", "/core/data", "data.view"},
      {"PUT", "/core/media", "model.edit"}, {"DELETE", "/core/component", "dashboard.edit"},
      {"HEAD", "/core/card", ""}, {"GET", "/core/status", "status.view"}, {"GET", "/core/driver", "driver.view"},
      {"GET", "/core/record", "record.view"},
      // ... and with three or more.
      {"GET", "/core/status/5", "node.view"}, {"POST", "/core/status/5", "node.add"},
      {"PATCH", "/core/status/5/x", "node.edit"}, {"DELETE", "/core/data/1", "data.delete"},
      {"PATCH", "/core/data/1", "data.edit"}, {"GET", "/core/driver/1", "model.edit"},
      {"DELETE", "/core/driver/1", ""}, {"DELETE", "/core/record/1", "node.view"},
      {"GET", "/core/auth/changeToken", "dashboard.edit"}, {"DELETE", "/core/auth/changeToken", ""},
      {"GET", "/core/auth/other", "auth.view"},
      // report and warning by their third segment.
      {"POST", "/core/report/query", "report.view"}, {"GET", "/core/report/data", "report.view"},
      {"POST", "/core/report", "report.add"}, {"GET", "/core/report/all", ""}, {"GET", "/core/report/5", "report.view"},
      {"DELETE", "/core/report/5", "report.delete"}, {"POST", "/core/warning/batch", "warning.edit"},
      {"GET", "/core/warning/all", "warning.edit"}, {"GET", "/core/warning/stats", "warning.view"},
      {"GET", "/core/warning/query", ""}, {"DELETE", "/core/warning/5", "warning.delete"},
  };
  for (const Row& r : rows) {
    // The segments are views, so the text they point into must outlive them; the string literals
    // in the rows do.
    const auto segments = PathSegments(r.path);
    EXPECT_EQ(RequiredPermission(r.method, segments), r.permission) << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace service::middleware
