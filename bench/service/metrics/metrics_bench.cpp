// What counting costs per forwarded message, everything included: the bus
// counter, the pipeline's accepted counter, the two clock reads around the
// send and the record of the reply (counters, histogram, last status, last
// success, sparkline). Budget: under 100 ns per message.
//
//   build/bench/service/metrics/metrics_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "service/metrics/exposition.h"
#include "service/metrics/figures.h"

namespace service::metrics {
namespace {

std::atomic<uint64_t> accepted{0};  // stands in for the pipeline's queue counter

void CountOneMessage(GatewayFigures& g, long status) {
  Process().busReceived.fetch_add(1, std::memory_order_relaxed);
  accepted.fetch_add(1, std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  benchmark::ClobberMemory();  // the send would be here
  const auto end = std::chrono::steady_clock::now();
  g.RecordReply(status, end - start, WallTime(end));
}

void BM_CountOneMessage(benchmark::State& state) {
  static Registry registry;
  // Each thread its own gateway, as each pipeline sends on its own thread.
  auto g = registry.Gateway("g" + std::to_string(state.thread_index()));
  for (auto _ : state) CountOneMessage(*g, 200);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountOneMessage)->Threads(1)->Threads(2)->UseRealTime();

void BM_CountOneFailedSend(benchmark::State& state) {
  GatewayFigures g;
  for (auto _ : state) {
    Process().busReceived.fetch_add(1, std::memory_order_relaxed);
    accepted.fetch_add(1, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    const auto end = std::chrono::steady_clock::now();
    g.RecordTransportError("POST \"http://h/p\": connection refused", end - start, WallTime(end));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountOneFailedSend);

// The same without the clock reads: the counters' own share.
void BM_CountersOnly(benchmark::State& state) {
  GatewayFigures g;
  const auto wall = std::chrono::system_clock::now();
  for (auto _ : state) {
    Process().busReceived.fetch_add(1, std::memory_order_relaxed);
    accepted.fetch_add(1, std::memory_order_relaxed);
    g.RecordReply(200, std::chrono::milliseconds(3), wall);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountersOnly);

// The clock reads alone: the part of the above no counter scheme avoids.
void BM_ClockReads(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockReads);

// One scrape of /metrics with many gateways (not per message; for scale).
void BM_PrometheusText(benchmark::State& state) {
  Registry registry;
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) {
    names.push_back("gateway-" + std::to_string(i));
    registry.Gateway(names.back())->RecordReply(200, std::chrono::milliseconds(3),
                                                std::chrono::system_clock::now());
  }
  registry.SetCurrent(names);
  for (auto _ : state) {
    auto text = PrometheusText(registry.Snapshot(std::chrono::system_clock::now()), ReadProcess());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PrometheusText)->Arg(10)->Arg(200);

}  // namespace
}  // namespace service::metrics

BENCHMARK_MAIN();
