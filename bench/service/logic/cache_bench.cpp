// The entity caches with 100,000 nodes loaded from the Redis of
// scripts/servers.sh ("config_cache", about 60 MB):
//   scripts/servers.sh run -- build/bench/service/logic/cache_bench
// - NodeLookupById: typed lookup by id, the small node record copied out;
// - TagLookupMemoised: a tag resolved once, then answered from the memo;
// - ReloadWhileLookingUp: the snapshot reloaded while 2 threads look nodes up
//   without pause (/2; /0 without readers). load_s is the reload (read, decode, store) in wall time,
//   load_cpu_s in the loading thread's CPU time (what a busy machine does
//   not stretch); max_lookup_us the longest single lookup during it, and
//   max_running_us the longest one its thread was not switched out in;
//   blocked counts the lookups in which the reader waited in the kernel
//   (a voluntary switch: a lock or a sleep); peak_ratio the peak resident
//   memory during the reload over the resident memory with the caches loaded
//   before it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/config/config.h"
#include "service/db/redis/redis.h"
#include "service/logic/logic.h"

namespace {

namespace logic = service::logic;
namespace config = service::config;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 100'000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string NodeId(int i) { return "node-" + std::to_string(i); }

// A node as the platform stores it: the typed record reads a few members;
// the map form keeps the rest (description, location, attributes).
std::string Snapshot() {
  std::string s;
  s.reserve(64 << 20);
  s += R"({"model":[{"id":"m1","name":"pump","computed":{"auto":false},"device":{"tags":[)";
  for (int t = 0; t < 20; ++t) {
    if (t) s += ',';
    s += R"({"id":"t)" + std::to_string(t) + R"(","name":"tag","dataType":"number","unit":"bar","rules":{"high":9.5}})";
  }
  s += R"(]}}],"node":[)";
  const std::string pad(240, 'x');
  for (int i = 0; i < kNodes; ++i) {
    if (i) s += ',';
    const std::string id = NodeId(i);
    s += R"({"id":")" + id + R"(","uid":"uid-)" + std::to_string(i) + R"(","name":"pump )" + std::to_string(i) +
         R"(","model":"m1","status":"online","type":"device","createTime":"2026-01-01 00:00:00",)"
         R"("department":["d1"],"custom":{"intervalTime":30},"description":")" + pad +
         R"(","location":{"lat":31.2304,"lng":121.4737,"site":"plant 3, line 7"},)"
         R"("attributes":{"vendor":"acme","serial":")" + id + R"(","firmware":"4.2.1","rated":[1.5,2.5,3.5]}})";
  }
  s += "]}";
  return s;
}

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}

struct Switches {
  long voluntary, involuntary;
};
Switches ThreadSwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Connects Redis, writes the snapshot and loads the caches once.
bool Ready() {
  static const bool ready = [] {
    if (Env("TEST_REDIS_HOST").empty()) return false;
    config::SetFileValue("redis.enable", "true");
    config::SetFileValue("redis.host", Env("TEST_REDIS_HOST"));
    config::SetFileValue("redis.port", Env("TEST_REDIS_PORT"));
    config::SetFileValue("redis.username", Env("TEST_REDIS_USER"));
    config::SetFileValue("redis.password", Env("TEST_REDIS_PASS"));
    config::SetFileValue("redis.db", "7");
    // No broker here: the caches load, only the refresh subscription fails.
    config::SetFileValue("mqtt.enable", "true");
    config::SetFileValue("cache.enable", "true");
    service::db::redis::Init();
    auto db = service::db::redis::Handle();
    if (!db || db->Set("config_cache", Snapshot())) return false;
    logic::Init();
    return logic::Nodes.FindLocalCache(NodeId(kNodes - 1)).ok();
  }();
  return ready;
}

void NodeLookupById(benchmark::State& state) {
  if (!Ready()) return state.SkipWithError("no Redis (run through scripts/servers.sh)");
  std::vector<std::string> ids;
  for (int i = state.thread_index(); i < kNodes; i += 97) ids.push_back(NodeId(i));
  size_t i = 0;
  for (auto _ : state) {
    auto node = logic::Nodes.FindLocalCache(ids[i]);
    benchmark::DoNotOptimize(node);
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(NodeLookupById)->Threads(1)->Threads(2)->UseRealTime();

void TagLookupMemoised(benchmark::State& state) {
  if (!Ready()) return state.SkipWithError("no Redis (run through scripts/servers.sh)");
  if (!logic::Tags.FindLocalCache("m1", "node-5", "uid-5", "t17").ok()) return state.SkipWithError("tag not found");
  for (auto _ : state) {
    auto tag = logic::Tags.FindLocalCache("m1", "node-5", "uid-5", "t17");
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(TagLookupMemoised)->Threads(1)->Threads(2)->UseRealTime();

void ReloadWhileLookingUp(benchmark::State& state) {
  if (!Ready()) return state.SkipWithError("no Redis (run through scripts/servers.sh)");
  double load_s = 0, load_cpu_s = 0, max_lookup_us = 0, max_running_us = 0, blocked = 0, peak_ratio = 0;
  for (auto _ : state) {
    const long steady_kb = StatusKb("VmRSS");
    std::atomic<bool> stop{false};
    std::atomic<int64_t> max_ns{0}, max_running_ns{0}, waits{0};
    auto raise = [](std::atomic<int64_t>& to, int64_t v) {
      for (int64_t seen = to.load(); seen < v && !to.compare_exchange_weak(seen, v);) {
      }
    };
    auto reader = [&](int seed) {
      int64_t local_max = 0, local_running = 0, local_waits = 0;
      for (int i = seed; !stop.load(std::memory_order_relaxed); i = (i + 7919) % kNodes) {
        const std::string id = NodeId(i);
        const Switches before = ThreadSwitches();
        const auto t0 = Clock::now();
        auto node = logic::Nodes.FindLocalCache(id);
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        const Switches after = ThreadSwitches();
        benchmark::DoNotOptimize(node);
        local_max = std::max(local_max, ns);
        if (after.voluntary != before.voluntary) ++local_waits;
        if (after.voluntary == before.voluntary && after.involuntary == before.involuntary)
          local_running = std::max(local_running, ns);
      }
      raise(max_ns, local_max);
      raise(max_running_ns, local_running);
      waits += local_waits;
    };
    ResetPeak();
    std::vector<std::jthread> readers;
    for (int r = 0; r < state.range(0); ++r) readers.emplace_back(reader, r * 50'000);
    const auto t0 = Clock::now();
    const double cpu0 = ThreadCpuSeconds();
    auto err = logic::cache();
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    readers.clear();
    if (err) return state.SkipWithError(err.text().c_str());
    // The worst of the runs.
    load_s = std::max(load_s, seconds);
    max_lookup_us = std::max(max_lookup_us, static_cast<double>(max_ns.load()) / 1000);
    load_cpu_s = std::max(load_cpu_s, cpu);
    max_running_us = std::max(max_running_us, static_cast<double>(max_running_ns.load()) / 1000);
    blocked = std::max(blocked, static_cast<double>(waits.load()));
    peak_ratio = std::max(peak_ratio, static_cast<double>(StatusKb("VmHWM")) / static_cast<double>(steady_kb));
    state.SetIterationTime(seconds);
  }
  state.counters["load_s"] = load_s;
  state.counters["max_lookup_us"] = max_lookup_us;
  state.counters["load_cpu_s"] = load_cpu_s;
  state.counters["max_running_us"] = max_running_us;
  state.counters["blocked"] = blocked;
  state.counters["peak_ratio"] = peak_ratio;
}
BENCHMARK(ReloadWhileLookingUp)->Arg(0)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
