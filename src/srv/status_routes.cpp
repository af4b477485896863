// The delivery figures on the management group: Prometheus text, the status
// page and the JSON it polls.
#include <chrono>

#include "service/metrics/exposition.h"
#include "service/metrics/sending.h"
#include "service/metrics/status_page.h"
#include "srv/httpclient.h"

namespace srv {

namespace http = service::http;
namespace metrics = service::metrics;

metrics::Replica HttpClient::Replica() const {
  return {options_.cluster.index, options_.cluster.replicas};
}

// Reads options_.spools without a check, so the caller must make sure it is set. A gateway without
// a spool returns early and leaves g.spool as it came.
void HttpClient::SpoolFigures(metrics::GatewaySnapshot& g) {
  auto spool = options_.spools->Find(g.id);
  if (!spool) return;
  const auto depth = spool->depth();
  g.spool.on = true;
  g.spool.payloads = depth.payloads;
  g.spool.bytes = depth.bytes;
  // oldestMs counts from the system clock's epoch, hence system_clock here. With nowMs 10500 and
  // oldestMs 8000 the age is 2.5 seconds; if the clock was set back, max holds it at 0 instead of
  // going negative.
  if (depth.payloads > 0 && depth.oldestMs > 0) {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    g.spool.oldestAgeSeconds = std::max<double>(0, static_cast<double>(nowMs - depth.oldestMs) / 1e3);
  }
  g.spool.deadLetters = spool->DeadLetterCount();
  g.spool.drops = spool->Dropped();
}

std::vector<metrics::GatewaySnapshot> HttpClient::GatewayFigures() {
  auto gateways = figures_.Snapshot(std::chrono::system_clock::now());
  const auto engine = gateway_->Stats();  // in name order, as the snapshots
  const auto now = std::chrono::steady_clock::now();
  // A merge walk: e only moves forward, so both lists must be sorted by name. With engine entries
  // a, c and snapshots b, c, the walk skips a, finds no match for b, whose snapshot figures stay,
  // then matches c.
  auto e = engine.begin();
  for (auto& g : gateways) {
    while (e != engine.end() && e->gateway < g.name) ++e;
    if (e != engine.end() && e->gateway == g.name) {
      g.accepted = e->accepted;
      g.dropped = e->dropped;
      g.renderErrors = e->renderErrors;
      g.spool.retries = e->retries;
      g.spool.unspooled = e->unspooled;
    }
    if (options_.spools) SpoolFigures(g);
    // Has to follow the merge, since the offered total is the accepted and dropped counts just
    // copied. The metrics and JSON routes both come through here and so feed the same offered_.
    const auto recent = offered_.Update(g.name, g.accepted + g.dropped, g.dropped, now);
    g.offeredPerSecond = recent.offeredPerSecond;
    g.recentDropped = recent.dropped;
  }
  return gateways;
}

http::Outcome HttpClient::metrics(http::Exchange& x) {
  // Keeps caches from answering a later scrape with old figures.
  x.response().headers().Set("Cache-Control", "no-store");
  x.response().Send(200, metrics::kPrometheusContentType,
                    metrics::PrometheusText(GatewayFigures(), metrics::ReadProcess(), Replica()));
  return {};
}

http::Outcome HttpClient::status(http::Exchange& x) {
  x.response().headers().Set("Cache-Control", "no-store");
  x.response().Send(200, "text/html; charset=utf-8", metrics::StatusPage());
  return {};
}

http::Outcome HttpClient::statusJson(http::Exchange& x) {
  x.response().headers().Set("Cache-Control", "no-store");
  x.response().Json(200, metrics::StatusJson(GatewayFigures(), metrics::ReadProcess(),
                                             std::chrono::system_clock::now(), Replica()));
  return {};
}

}  // namespace srv
