#pragma once
// URL parsing and assembly for urlParse/urlJoin: RFC 3986 parts with the
// usual percent-escaping per part.
#include <optional>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::tmpl::funcs::url {

struct Url {
  std::string scheme, opaque, host, path, raw_query, fragment;
  std::optional<std::string> username;  // present when the URL has user info
  std::optional<std::string> password;
  bool force_query = false;

  std::string Hostname() const;
  // "user:pass" with escapes; empty without user info.
  std::string UserInfo() const;
  std::string String() const;
};

// Errors read like `parse "RAW": missing protocol scheme`.
service::Result<Url> Parse(std::string_view raw);

}  // namespace service::tmpl::funcs::url
