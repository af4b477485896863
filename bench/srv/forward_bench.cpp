// Forwarding to a loopback endpoint with a new connection per payload: one
// realData gateway's pipeline (publish -> encode -> send) and the sender alone.
// Goals: at least 5,000 payloads per second; under 100 µs of the service's CPU
// per payload (the CPU column of BM_SendOnePayload: the sending thread only).
// And one batch run of 100,000 node/tag pairs: take the cache, encode, send;
// goal under 50 ms of CPU per run.
#include <benchmark/benchmark.h>

#include <condition_variable>

#include "service/gateway/gateway.h"
#include "service/gateway/payload.h"
#include "service/gateway/value_cache.h"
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

void BM_BatchRunAndSend100kPairs(benchmark::State& state) {
  // 10,000 nodes with 10 tags each; uids as long as the platform's ids.
  std::vector<service::model::DataMessage> messages;
  for (int n = 0; n < 10'000; ++n) {
    service::ValueMap fields;
    for (int t = 0; t < 10; ++t) fields.emplace("tag" + std::to_string(t), 20.5 + t);
    service::model::DataMessage m;
    m.Uid = "64f1c0de00000000000" + std::to_string(10'000 + n);
    m.Time = 1'700'000'000'000 + n;
    m.Fields = std::make_shared<const service::ValueMap>(std::move(fields));
    messages.push_back(std::move(m));
  }
  service::gateway::ValueCache cache;
  srv::HttpRequest request{"POST", Endpoint().Url("/batch"), {}, {}, 30, ""};
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& m : messages) cache.Store(m);
    state.ResumeTiming();
    request.body = service::gateway::EncodeDataPoints(cache.TakeAll());
    auto reply = srv::Send(request);
    if (!reply.ok()) state.SkipWithError(reply.error().text().c_str());
  }
  state.counters["payload_bytes"] = static_cast<double>(request.body.size());
}
BENCHMARK(BM_BatchRunAndSend100kPairs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
