#include "service/middleware/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace service::middleware {
namespace {

struct Rule {
  std::string_view text;
  bool prefix;  // the path begins with text (no segment boundary needed); else equals it
};

constexpr std::array<Rule, 19> kExempt = {{
    {"/core/auth/login", false},
    {"/core/users/register", false},
    {"/core/auth/token", false},
    {"/core/register/admin", false},
    {"/core/time", false},
    {"/core/heart", false},
    {"/core/catalog", true},
    {"/core/ws", true},
    {"/driver/ws", true},
    {"/core/auth/phone", true},
    {"/core/node/import/excel/template", false},
    {"/core/node/update/excel/template", false},
    {"/core/auth/logout", false},
    {"/core/user/setting", false},
    {"/core/auth/user", false},
    {"/core/auth/captcha", true},
    {"/core/setting", false},
    {"/core/wechat", false},
    {"/core/file/js", false},
}};

// Static files need the dot before the extension, or every path that merely
// ends in "js", "map" or "txt" would skip authorization. Case folding is
// Unicode's, so "ſ" counts as "s" as in the platform's other services.
const RE2& StaticFile() {
  static const RE2 re(R"(\.(?i:html|htm|gif|jpg|jpeg|bmp|png|ico|txt|js|css|json|map|svg|wav|mp3|mp4)$)");
  return re;
}

// Routes that answer with the service's own data although their names end
// like a static file's: they need a token like every other route.
constexpr std::string_view kDataRoutes[] = {"/gatewayHttpclient/status.json"};

// Searched byte by byte (Latin-1), so that "." matches any byte but a line
// break, also inside text that is not valid UTF-8.
const RE2& DriverConfig() {
  static const RE2 re("/driver/driver/(.+)/config", RE2::Latin1);
  return re;
}

// The special permission table: per group, by method or by third segment.
struct Special {
  std::string_view group;
  std::string_view suffix;
  std::string_view permission;
};
constexpr Special kSpecial[] = {
    {"auth", "GET", "dashboard.edit"},     {"auth", "POST", "dashboard.edit"},
    {"auth", "PUT", "dashboard.edit"},     {"auth", "PATCH", "dashboard.edit"},
    {"card", "GET", "node.edit"},          {"card", "POST", "node.edit"},
    {"card", "DELETE", "node.edit"},       {"card", "PUT", "node.edit"},
    {"card", "PATCH", "node.edit"},        {"data", "GET", "data.view"},
    {"data", "POST", "data.view"},         {"data", "DELETE", "data.delete"},
    {"data", "PUT", "data.edit"},          {"data", "PATCH", "data.edit"},
    {"media", "GET", "model.edit"},        {"media", "POST", "model.edit"},
    {"media", "DELETE", "model.edit"},     {"media", "PUT", "model.edit"},
    {"media", "PATCH", "model.edit"},      {"report", "data", "report.view"},
    {"report", "query", "report.view"},    {"status", "GET", "node.view"},
    {"status", "POST", "node.add"},        {"status", "DELETE", "node.delete"},
    {"status", "PUT", "node.edit"},        {"status", "PATCH", "node.edit"},
    {"driver", "GET", "model.edit"},       {"driver", "POST", "model.edit"},
    {"record", "GET", "node.view"},        {"record", "POST", "node.view"},
    {"record", "DELETE", "node.view"},     {"record", "PUT", "node.view"},
    {"record", "PATCH", "node.view"},      {"warning", "batch", "warning.edit"},
    {"warning", "all", "warning.edit"},    {"warning", "stats", "warning.view"},
    {"component", "GET", "dashboard.edit"}, {"component", "POST", "dashboard.edit"},
    {"component", "DELETE", "dashboard.edit"}, {"component", "PUT", "dashboard.edit"},
    {"component", "PATCH", "dashboard.edit"},
};

std::string SpecialPermission(std::string_view group, std::string_view suffix) {
  for (const auto& s : kSpecial)
    if (s.group == group && s.suffix == suffix) return std::string(s.permission);
  return {};
}

// Any group gets view/add/edit/delete by method; the dashboard's parts share
// the dashboard's permissions.
std::string DefaultPermission(std::string_view group, std::string_view method) {
  std::string_view action;
  if (method == "GET") action = ".view";
  else if (method == "POST") action = ".add";
  else if (method == "PATCH" || method == "PUT") action = ".edit";
  else if (method == "DELETE") action = ".delete";
  else return {};
  const bool dashboard = group == "svg" || group == "catalog" || group == "dashboardDraft";
  return std::string(dashboard ? "dashboard" : group) + std::string(action);
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool IsExemptPath(std::string_view path) {
  for (const auto& rule : kExempt) {
    if (rule.prefix ? path.starts_with(rule.text) : path == rule.text) return true;
  }
  if (std::find(std::begin(kDataRoutes), std::end(kDataRoutes), path) != std::end(kDataRoutes)) return false;
  const re2::StringPiece text(path.data(), path.size());
  return RE2::PartialMatch(text, StaticFile()) || RE2::PartialMatch(text, DriverConfig());
}

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  parts.erase(parts.begin());
  return parts;
}

std::string RequiredPermission(std::string_view method, std::span<const std::string_view> segments) {
  if (segments.size() < 2) return {};
  const std::string_view group = segments[1];
  std::string permission = DefaultPermission(group, method);
  if (segments.size() >= 3) {
    const std::string_view third = segments[2];
    if (group == "auth" && third == "changeToken") {
      permission = SpecialPermission(group, method);
    } else if (OneOf(group, {"card", "data", "media", "status", "driver", "record", "component"})) {
      permission = SpecialPermission(group, method);
    } else if (OneOf(group, {"report", "warning"}) && OneOf(third, {"all", "data", "batch", "query", "stats"})) {
      permission = SpecialPermission(group, third);
    }
  } else if (OneOf(group, {"card", "data", "media", "component"})) {
    permission = SpecialPermission(group, method);
  }
  return permission;
}

}  // namespace service::middleware
