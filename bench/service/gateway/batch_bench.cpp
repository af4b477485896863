// One batch run over a cache of 100,000 node/tag pairs: take the cache,
// encode the list, hand it to the sender. Goal: under 50 ms of CPU per run.
#include <benchmark/benchmark.h>

#include "service/gateway/payload.h"
#include "service/gateway/value_cache.h"

namespace {

using service::gateway::ValueCache;

// 10,000 nodes with 10 tags each.
std::vector<service::model::DataMessage> Messages() {
  std::vector<service::model::DataMessage> out;
  for (int n = 0; n < 10'000; ++n) {
    service::ValueMap fields;
    for (int t = 0; t < 10; ++t) fields.emplace("tag" + std::to_string(t), 20.5 + t);
    service::model::DataMessage m;
    m.Uid = "node-" + std::to_string(n);
    m.Time = 1'700'000'000'000 + n;
    m.Fields = std::make_shared<const service::ValueMap>(std::move(fields));
    out.push_back(std::move(m));
  }
  return out;
}

void BM_BatchRun100kPairs(benchmark::State& state) {
  const auto messages = Messages();
  ValueCache cache;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& m : messages) cache.Store(m);
    state.ResumeTiming();
    const auto points = cache.TakeAll();
    std::string payload = service::gateway::EncodeDataPoints(points);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BatchRun100kPairs)->Unit(benchmark::kMillisecond);

// The feeder's side: storing one message of 10 tags.
void BM_FeederStore(benchmark::State& state) {
  const auto messages = Messages();
  ValueCache cache;
  size_t i = 0;
  for (auto _ : state) {
    cache.Store(messages[i++ % messages.size()]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeederStore);

}  // namespace

BENCHMARK_MAIN();
