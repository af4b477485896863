// Forwarding to a loopback endpoint with a new connection per payload: one
// realData gateway's pipeline (publish -> encode -> send) and the sender alone.
// Goals: at least 5,000 payloads per second; under 100 µs of the service's CPU
// per payload (the CPU column of BM_SendOnePayload: the sending thread only).
#include <benchmark/benchmark.h>

#include <condition_variable>

#include "service/gateway/gateway.h"
#include "srv/raw_server.h"
#include "srv/sender.h"

namespace {

using srv::testing::RawRequest;
using srv::testing::RawServer;

RawServer& Endpoint() {
  static RawServer server([](size_t, const RawRequest&) { return RawServer::Reply(200, "ok"); });
  return server;
}

void BM_SendOnePayload(benchmark::State& state) {
  const std::string payload =
      R"({"modelId":"m","nodeId":"n","fields":{"t1":21.5,"t2":3},"uid":"u1","time":1700000000000,"inputMap":null})";
  srv::HttpRequest request{"POST", Endpoint().Url("/ingest"), {{"X-Api-Key", "k"}}, {}, 30, payload};
  for (auto _ : state) {
    auto reply = srv::Send(request);
    if (!reply.ok()) state.SkipWithError(reply.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendOnePayload)->UseRealTime();

void BM_RealtimePipeline(benchmark::State& state) {
  service::gateway::GatewayOptions options;
  options.apiClient = service::api::v2::NewClient(nullptr);
  auto engine = service::gateway::Gateway::NewGateway(std::chrono::milliseconds(100), 10, options);
  auto [ctx, cancel] = service::Context::WithCancel(service::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  int64_t sent = 0;
  srv::HttpRequest request{"POST", Endpoint().Url("/ingest"), {}, {}, 30, ""};
  engine->GatewayReceiveData(ctx, {"u1"}, "bench", "", "realData", 0, [&](std::string payload) {
    srv::HttpRequest call = request;
    call.body = std::move(payload);
    (void)srv::Send(call);
    std::lock_guard lock(mu);
    ++sent;
    cv.notify_all();
  });
  service::model::DataMessage m;
  m.Uid = "u1";
  m.Time = 1'700'000'000'000;
  m.Fields = std::make_shared<const service::ValueMap>(service::ValueMap{{"t1", 21.5}});
  int64_t published = 0;
  for (auto _ : state) {
    engine->publisher().Publish(m);
    ++published;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sent >= published; });
  }
  cancel();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealtimePipeline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
