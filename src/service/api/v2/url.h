#pragma once
// The address of one platform request: scheme, host, a path written without
// its leading slash, and an already encoded raw query.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/base/host_port.h"

namespace service::api::v2 {

struct Url {
  std::string scheme;     // "http" or "https"
  std::string host;       // host:port, IPv6 literals in brackets
  std::string path;       // "core/node/a b": plain text, escaped by String()
  std::string raw_query;  // "archive=true&query=..."; empty for none

  // scheme://host/escaped-path[?raw_query]
  std::string String() const;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Form-encodes one name or value: letters, digits and - _ . ~ stay, a space
// becomes "+", every other byte %XX (upper-case hex).
std::string FormEscape(std::string_view s);
// Escapes a URL path: letters, digits, - _ . ~ and $ & + , / : ; = @ stay,
// every other byte (space, %, ?, # included) becomes %XX.
std::string PathEscape(std::string_view s);
// name=value pairs sorted by name (stable for equal names), joined with "&".
std::string EncodeQuery(QueryPairs pairs);

// "[host]:port" when host is an IPv6 literal (holds a colon), else "host:port".
using service::JoinHostPort;

}  // namespace service::api::v2
