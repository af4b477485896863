#pragma once
// The figures as the management routes serve them: Prometheus text format
// 0.0.4 for GET .../metrics, and the JSON behind the status page.
//
//   auto gateways = registry.Snapshot(now);   // accepted/dropped/renderErrors filled in
//   x.response().Send(200, kPrometheusContentType, PrometheusText(gateways, ReadProcess()));
//   x.response().Json(200, StatusJson(gateways, ReadProcess(), now));
//   PrometheusText(gateways, ReadProcess(), {.index = 2, .replicas = 3});  // replica="2"
#include <string>
#include <string_view>
#include <vector>

#include "service/metrics/figures.h"

namespace service::metrics {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

struct ProcessSnapshot {
  uint64_t busReceived = 0, busUndecodable = 0;
  uint64_t builds = 0, failedBuilds = 0, reloads = 0;
  uint64_t subscribedNodes = 0;
};
ProcessSnapshot ReadProcess();

// This replica's place when several share the gateways. With more than one
// replica every series carries the label replica="<index>", so the replicas'
// series stay apart when scraped together; with one the text is unchanged.
struct Replica {
  int64_t index = 0;
  int64_t replicas = 1;
};

// Gateways that deliver through a spool (spool.on) add its families: depth,
// age of the oldest payload, retries, dead letters, drops. Without any such
// gateway the text is the same as before spools existed.
std::string PrometheusText(const std::vector<GatewaySnapshot>& gateways,
                           const ProcessSnapshot& process, const Replica& replica = {});

// {"time":..., "process":{...}, "gateways":[{"id","name","mode","url","nodes",
//  "accepted","dropped","renderErrors","sent","failures":{"transport":..,"4xx":..},
//  "failed","lastSuccess","lastStatus","lastError","spark":{"start","step","sends":[..],"failures":[..]},
//  "concurrency","keepAlive","meanSendSeconds" (last minute),"offeredPerSecond" (last minute),
//  "neededConcurrency" (0 unless it drops),"notes":[..],
//  "spool" (only when it delivers through one):{"payloads","bytes","oldestAgeSeconds","retries",
//  "deadLetters","drops","unspooled"}}],
//  "cluster":{"index","replicas"}}
std::string StatusJson(const std::vector<GatewaySnapshot>& gateways, const ProcessSnapshot& process,
                       SystemClock::time_point now, const Replica& replica = {});

}  // namespace service::metrics
