/*
 * Finds the handler for a method and path by trying every route and keeping the highest rank. Add
 * takes the lock exclusively and Find takes it shared, so lookups can run side by side while
 * routes are added.
 */
#include "service/http/router.h"

#include <mutex>
#include <tuple>

namespace service::http {
namespace {

// (kind, literal length): kind 3 literal, 2 with parameters, 1 with "*".
using Rank = std::tuple<int, size_t>;

bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string, std::less<>>& params, Rank& rank) {
  size_t i = 0, j = 0, literal = 0;
  int kind = 3;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == ':') {
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      size_t vend = path.find('/', j);
      if (vend == std::string_view::npos) vend = path.size();
      params[std::string(pattern.substr(i + 1, end - i - 1))] = std::string(path.substr(j, vend - j));
      i = end;
      j = vend;
      kind = std::min(kind, 2);
    } else if (c == '*' && i + 1 == pattern.size()) {
      params["*"] = std::string(path.substr(j));
      j = path.size();
      ++i;
      kind = 1;
    } else {
      if (j >= path.size() || path[j] != c) return false;
      ++i, ++j, ++literal;
    }
  }
  // The pattern ran out first: "/a" must not match "/a/b".
  if (j != path.size()) return false;
  rank = {kind, literal};
  return true;
}

}  // namespace

void Router::Add(std::string method, std::string pattern, HandlerFunc handler) {
  if (pattern.empty() || pattern[0] != '/') pattern.insert(pattern.begin(), '/');
  std::unique_lock lock(mu_);
  // Each route has its own allocation, so handler pointers given out by Find survive the vector's
  // growth.
  routes_.push_back(std::make_unique<Route>(Route{std::move(method), std::move(pattern), std::move(handler)}));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  std::shared_lock lock(mu_);
  Match best;
  Rank best_rank{0, 0};
  bool path_known = false;
  for (const auto& r : routes_) {
    // Fresh for each route, since a failed match can leave captures behind.
    std::map<std::string, std::string, std::less<>> params;
    Rank rank;
    if (!MatchPattern(r->pattern, path, params, rank)) continue;
    // Set before the method check, so a known path with the wrong method gives 405, not 404.
    path_known = true;
    if (r->method != method && r->method != kAnyMethod) continue;
    // Later routes of equal rank replace earlier ones, as re-adding a route does.
    if (best.handler == nullptr || rank >= best_rank) {
      best.handler = &r->handler;
      best.route = r->pattern;
      best.params = std::move(params);
      best_rank = rank;
    }
  }
  if (best.handler == nullptr) best.error_status = path_known ? 405 : 404;
  return best;
}

}  // namespace service::http
