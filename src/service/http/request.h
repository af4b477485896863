#pragma once
// An HTTP request as handlers see it: the whole body read into memory.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/headers.h"

namespace service::http {

// Query parameters in the order they appear, names and values decoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;          // as sent, e.g. "GET"
  std::string target;          // the raw request target, "/a/b?x=1"
  std::string path;            // the decoded path, "/a/b"
  std::string raw_query;       // the undecoded text after '?', "x=1"
  QueryParams query;           // parsed from raw_query
  Headers headers;
  std::string body;
  std::string remote_address;  // "ip:port" of the peer, empty in tests
  // Filled by routing: the route pattern matched ("/a/:id", "/s/*") and the
  // path parameters (":id" as "id", the rest matched by "*" as "*").
  std::string route;
  std::map<std::string, std::string, std::less<>> params;

  // A request for method and target; path and query are parsed from target.
  static Request Make(std::string method, std::string_view target, std::string body = {},
                      Headers headers = {});

  std::string_view ContentType() const { return headers.Get("Content-Type"); }
  // True when the query has the name, with any value or none ("?pretty").
  bool HasQuery(std::string_view name) const;
  // The first value of the query parameter, or nullopt.
  std::optional<std::string> QueryParam(std::string_view name) const;
  // The path parameter, or "".
  std::string_view Param(std::string_view name) const;
};

// Splits "a=1&b&c=%20" into decoded pairs; pairs that do not decode are
// skipped, as are empty pieces.
QueryParams ParseQuery(std::string_view raw);
// Percent-decoding; '+' becomes a space when plus_is_space. nullopt when an
// escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace service::http
