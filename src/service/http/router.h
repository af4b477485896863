#pragma once
// Route table: method + path pattern to handler. Patterns are literal paths
// with ":name" segments and an optional trailing "*" that matches the rest of
// the path ("/swagger/*" matches "/swagger/" and "/swagger/a/b"). A literal
// route wins over one with parameters, which wins over a "*" route; among
// "*" routes the longest literal prefix wins.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/exchange.h"

namespace service::http {

// The method of a route that serves every method.
inline constexpr std::string_view kAnyMethod = "*";

class Router {
 public:
  struct Match {
    const HandlerFunc* handler = nullptr;  // null when nothing matched
    int error_status = 404;                // 404 or 405 when handler is null
    std::string route;
    std::map<std::string, std::string, std::less<>> params;
  };

  void Add(std::string method, std::string pattern, HandlerFunc handler);
  // The handler stays valid while the router lives (routes are never removed).
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    HandlerFunc handler;
  };
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace service::http
