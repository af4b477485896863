#pragma once
// The fixed tables of the request authorization filter: the paths that pass
// without a token, and the permission a request needs.
//
//   IsExemptPath("/core/auth/login");                       // true
//   IsExemptPath("/gatewayHttpclient/swagger/index.html");  // true: a static file
//   auto segments = PathSegments("/core/node/5");           // {"core", "node", "5"}
//   RequiredPermission("GET", segments);                    // "node.view"
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::middleware {

// True when the path (percent-decoded) is public: an exact or prefix rule of
// the exempt table, a static file (a dot and a known extension at the end,
// letters in any case), or a driver's configuration page
// ("/driver/driver/<something>/config" anywhere in the path).
bool IsExemptPath(std::string_view path);

// The path split at every "/", with the first part (the text before the
// leading "/") dropped: "/core/node/" gives {"core", "node", ""}.
std::vector<std::string_view> PathSegments(std::string_view path);

// The permission ("group.action") a request needs; the group is the second
// segment, as the first names the service. segments must hold at least two.
// The empty text when no table has an entry (for example HEAD requests):
// only a user holding an empty permission passes then.
std::string RequiredPermission(std::string_view method, std::span<const std::string_view> segments);

}  // namespace service::middleware
