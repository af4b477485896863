/*
 * Builds a middleware that decides the allowed origin for each request, then takes one of two
 * paths. An ordinary request gets its cross-origin headers and goes on to the next handler; an
 * OPTIONS request is answered here from the configuration alone.
 */
#include "service/http/middleware.h"

#include <algorithm>

namespace service::http {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

Middleware Cors(CorsConfig config) {
  // The wrapped handlers share one immutable config, so copying the std::function does not copy
  // the lists.
  auto cfg = std::make_shared<const CorsConfig>(std::move(config));
  return [cfg](HandlerFunc next) -> HandlerFunc {
    return [cfg, next = std::move(next)](Exchange& x) -> Outcome {
      auto& req = x.request();
      auto& headers = x.response().headers();
      std::string_view origin = req.headers.Get("Origin");
      std::string allow_origin;
      // Only the first entry is tested for "*"; elsewhere in the list it is compared literally,
      // like the other origins. The comparison is exact, case included. Without a match
      // allow_origin stays empty and no allow-origin header is sent.
      if (!cfg->allow_origins.empty() && cfg->allow_origins.front() == "*") {
        allow_origin = "*";
      } else if (std::find(cfg->allow_origins.begin(), cfg->allow_origins.end(), origin) !=
                 cfg->allow_origins.end()) {
        allow_origin = std::string(origin);
      }
      const bool preflight = req.method == "OPTIONS";
      headers.Add("Vary", "Origin");
      if (!preflight) {
        // Set before next runs, because the handler writes the reply.
        if (!allow_origin.empty()) headers.Set("Access-Control-Allow-Origin", allow_origin);
        if (cfg->allow_credentials) headers.Set("Access-Control-Allow-Credentials", "true");
        if (!cfg->expose_headers.empty()) headers.Set("Access-Control-Expose-Headers", Join(cfg->expose_headers));
        return next(x);
      }
      headers.Add("Vary", "Access-Control-Request-Method");
      headers.Add("Vary", "Access-Control-Request-Headers");
      if (!allow_origin.empty()) headers.Set("Access-Control-Allow-Origin", allow_origin);
      headers.Set("Access-Control-Allow-Methods", Join(cfg->allow_methods));
      if (cfg->allow_credentials) headers.Set("Access-Control-Allow-Credentials", "true");
      if (!cfg->allow_headers.empty()) {
        // With no configured list, the headers the browser asks for are echoed back.
        headers.Set("Access-Control-Allow-Headers", Join(cfg->allow_headers));
      } else if (auto h = req.headers.Get("Access-Control-Request-Headers"); !h.empty()) {
        headers.Set("Access-Control-Allow-Headers", h);
      }
      if (cfg->max_age > 0) headers.Set("Access-Control-Max-Age", std::to_string(cfg->max_age));
      x.response().NoContent(204);
      return {};
    };
  };
}

}  // namespace service::http
