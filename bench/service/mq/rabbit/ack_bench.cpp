// Consuming with automatic acknowledgements against manual ones at several
// prefetch counts: items/s is deliveries handled per second by one consumer
// draining a queue. Needs the RabbitMQ of scripts/servers.sh:
//   SERVERS=rabbit scripts/servers.sh run -- build/bench/service/mq/rabbit/rabbit_ack_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "service/mq/rabbit/connection.h"

namespace {

using namespace service::mq::rabbit;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr int kBatch = 2000;

// range(0): prefetch count; 0 consumes with automatic acknowledgements.
void BM_Drain(benchmark::State& state) {
  if (Env("TEST_RABBIT_HOST").empty()) return state.SkipWithError("no RabbitMQ (run through scripts/servers.sh)");
  ConnectOptions o;
  o.host = Env("TEST_RABBIT_HOST");
  o.port = std::atoi(Env("TEST_RABBIT_PORT").c_str());
  o.username = Env("TEST_RABBIT_USER");
  o.password = Env("TEST_RABBIT_PASS");
  auto conn = AmqpConnection::Dial(o);
  if (!conn) return state.SkipWithError(conn.error().text().c_str());
  auto ch = (*conn)->OpenChannel();
  if (!ch) return state.SkipWithError(ch.error().text().c_str());
  const auto prefetch = static_cast<uint16_t>(state.range(0));
  const std::string body(200, 'x');  // about one node's message
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string q = "ack-bench-" + std::to_string(round), tag = "c" + std::to_string(round++);
    (void)(*ch)->QueueDeclare(q, false, true, false);
    for (int i = 0; i < kBatch; ++i) (void)(*ch)->Publish("", q, false, false, {}, body);
    if (prefetch > 0) (void)(*ch)->Qos(prefetch, 0, false);
    std::atomic<int> got{0};
    state.ResumeTiming();
    (void)(*ch)->Consume(q, tag, prefetch == 0, false, false, [&](const std::string&, const std::string&) { ++got; });
    while (got.load() < kBatch) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    (void)(*ch)->Cancel(tag, false);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Drain)->Arg(0)->Arg(1)->Arg(10)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
