#pragma once
// The forwarding driver: keeps the forwarding path built. Its loop fetches the
// "httpClient" gateway records, sets up one pipeline per gateway with a
// sender that makes the gateway's HTTP call, subscribes the nodes, and builds
// again after a reload (one second later) or a failure (ten seconds later).
// It is the program's only app::Handler and serves /reload and /debug, and
// the delivery figures at /metrics, /status and /status.json.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/gateway/gateway.h"
#include "service/api/v2/client.h"
#include "service/app/handler.h"
#include "service/base/context.h"
#include "service/base/error.h"
#include "service/cluster/cluster.h"
#include "service/gateway/gateway.h"
#include "service/http/http.h"
#include "service/metrics/exposition.h"
#include "service/metrics/figures.h"
#include "service/metrics/sending.h"
#include "service/spool/directory.h"
#include "srv/send_loop.h"
#include "srv/sender.h"

namespace srv {

using SendFunc = std::function<service::Result<HttpReply>(const HttpRequest&)>;

struct HttpClientOptions {
  // The engine's settings (its API client, node subscriber, scheduler clock,
  // concurrency: gateway.concurrency).
  service::gateway::GatewayOptions engine;
  // A blocking stand-in for the HTTP exchange (tests). Unset, the pipelines
  // and the debug route send on the driver's send loop: one thread for the
  // requests of every gateway, however many are in flight.
  SendFunc send = nullptr;
  std::chrono::milliseconds retryDelay{10'000};   // after a failed build
  std::chrono::milliseconds reloadPause{1'000};   // after a reload
  // Debug calls in flight at most (service.maxDebugCalls); beyond that the
  // debug route answers 503. 0 or less means 64.
  int64_t maxDebugCalls = 64;
  // gateway.keepAlive: each pipeline keeps its connections alive between
  // payloads, in a cache of its own that is closed when the pipeline ends.
  // Off, every payload gets a fresh connection. The debug route never reuses.
  bool keepAlive = false;
  // cluster.index and cluster.replicas: with several replicas, a build sets
  // up only the gateways this replica owns (service/cluster/owner.h) and
  // subscribes only their nodes.
  service::cluster::Place cluster;
  // delivery.mode "spool": each gateway's payloads go through its spool in
  // this directory (service/spool), with retries and dead letters, and the
  // dead-letter routes are served. Unset: delivery.mode "drop".
  std::shared_ptr<service::spool::Directory> spools;
};

class HttpClient : public service::app::Handler {
 public:
  static std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});
  ~HttpClient() override;

  // Starts the driver loop on its own thread and returns.
  void Start() override;
  // Ends the current context for good and stops the engine's scheduler.
  void Stop() override;
  // Waits for the driver loop to return after Stop; an attempt in progress
  // (a fetch, a build) completes first.
  void Join();

  // PUT "/reload", POST "/debug", GET "/metrics", "/status" and
  // "/status.json" on the group; with a spool directory also GET and DELETE
  // "/deadletters" and POST "/deadletters/replay".
  void RegisterRoute(service::http::RouteGroup& group);
  service::http::Outcome reload(service::http::Exchange& x);
  service::http::Outcome debug(service::http::Exchange& x);
  service::http::Outcome metrics(service::http::Exchange& x);
  service::http::Outcome status(service::http::Exchange& x);
  service::http::Outcome statusJson(service::http::Exchange& x);
  service::http::Outcome deadLetters(service::http::Exchange& x);
  service::http::Outcome replayDeadLetters(service::http::Exchange& x);
  service::http::Outcome deleteDeadLetters(service::http::Exchange& x);

  // The figures of the gateways of the latest build, the engine's included.
  std::vector<service::metrics::GatewaySnapshot> GatewayFigures();
  service::metrics::Replica Replica() const;

  // One build bound to ctx: fetch, one pipeline per gateway, subscribe.
  service::Error handler(const service::Context& ctx);
  // The pipeline of one gateway record with its uid list.
  void gw(const service::Context& ctx, const model::Gateway& gateway,
          std::vector<std::string> uids);

  service::gateway::Gateway& gateway() { return *gateway_; }
  // Completed builds (for tests and the system's own diagnostics).
  uint64_t Builds();

 private:
  explicit HttpClient(HttpClientOptions options);
  void Loop();
  service::Error GuardedBuild(const service::Context& ctx);
  // Sleeps until the time passes or the driver stops; true when stopped.
  bool PauseUnlessStopped(std::chrono::milliseconds pause);
  void ReplaceContextLocked();
  void WaitEndedPipelines();
  // The spool columns of a gateway's figures.
  void SpoolFigures(service::metrics::GatewaySnapshot& g);

  HttpClientOptions options_;

  // Guards Ctx, Cancel, the generation and the stopped state.
  std::mutex Lock;
  std::condition_variable changed_;
  service::Context Ctx;
  std::function<void()> Cancel;
  uint64_t generation_ = 0;  // which context Ctx is
  bool stopped_ = false;
  uint64_t builds_ = 0;

  std::atomic<int64_t> debugCalls_{0};  // in flight now
  service::metrics::Registry figures_;
  service::metrics::OfferedWindow offered_;  // the engine's counts over the last minute
  // Before the engine: its pipelines' sends end on the loop before it goes.
  std::unique_ptr<SendLoop> sendLoop_;

  std::shared_ptr<service::api::v2::Client> apiClient;
  std::unique_ptr<service::gateway::Gateway> gateway_;
  std::jthread loop_;
};

}  // namespace srv
