/*
 * Maps gateway records to what the sender takes, and to a log text with the credentials blanked
 * out.
 */
#include "srv/settings.h"

#include "service/base/redact.h"

namespace srv {

HttpRequest RequestFor(const model::Settings& settings) {
  HttpRequest request;
  request.method = settings.Method.empty() ? "POST" : settings.Method;
  request.url = settings.Url;
  // A negative Timeout passes through unchanged, and the sender takes that as no limit.
  request.timeout_seconds = settings.Timeout == 0 ? 30 : settings.Timeout;
  for (const auto& h : settings.Headers) request.headers[h.Name] = h.Value;
  for (const auto& p : settings.Params) request.params[p.Name] = p.Value;
  return request;
}

std::string FormatMasked(const std::vector<model::Gateway>& gateways) {
  // Masking works on a copy, so the caller's records keep their real values.
  std::vector<model::Gateway> masked = gateways;
  for (auto& g : masked) {
    g.Settings.Url = service::RedactUrl(g.Settings.Url);
    for (auto& h : g.Settings.Headers) {
      // An empty value stays empty, so the log still shows that none was set.
      if (!h.Value.empty()) h.Value = "******";
    }
    // Query values, as they show in a URL.
    for (auto& p : g.Settings.Params) {
      if (!p.Value.empty()) p.Value = "xxxxx";
    }
  }
  return model::FormatGo(masked);
}

}  // namespace srv
