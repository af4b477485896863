// Redis GET through the pool, and the cluster's cost per command against a
// single node. Needs the servers of scripts/servers.sh:
//   scripts/servers.sh run -- build/bench/service/db/redis/redis_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>

#include "service/db/redis/client.h"
#include "service/db/redis/cluster.h"
#include "service/db/redis/slot.h"

namespace {

using namespace service::db::redis;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr int kKeys = 1000;

std::string Key(int i) { return "bench." + std::to_string(i); }
// Keys sharing one hash tag: one slot, so one cluster node serves them all.
std::string TaggedKey(int i) { return "{bench}." + std::to_string(i); }

std::shared_ptr<PoolClient> Single() {
  static std::shared_ptr<PoolClient> client = [] {
    PoolClient::Options o;
    o.host = Env("TEST_REDIS_HOST");
    o.port = std::atoi(Env("TEST_REDIS_PORT").c_str());
    o.username = Env("TEST_REDIS_USER");
    o.password = Env("TEST_REDIS_PASS");
    o.pool_size = 16;
    auto c = PoolClient::New(o);
    for (int i = 0; i < kKeys; ++i) c->Set(Key(i), "value-" + std::to_string(i));
    return c;
  }();
  return client;
}

std::shared_ptr<Cluster> ClusterClient() {
  static std::shared_ptr<Cluster> client = [] {
    Cluster::Options o;
    std::istringstream in(Env("TEST_REDIS_CLUSTER_NODES"));
    for (std::string n; in >> n;) o.slot0_nodes.push_back(n);
    if (!o.slot0_nodes.empty()) o.seeds = {o.slot0_nodes[0]};
    auto c = Cluster::New(o);
    for (int i = 0; i < kKeys; ++i) c->Set(Key(i), "value-" + std::to_string(i));
    for (int i = 0; i < kKeys; ++i) c->Set(TaggedKey(i), "value-" + std::to_string(i));
    return c;
  }();
  return client;
}

// GET through the pool from several threads: items/s is GETs per second.
void BM_PoolGet(benchmark::State& state) {
  if (Env("TEST_REDIS_HOST").empty()) return state.SkipWithError("no Redis (run through scripts/servers.sh)");
  auto client = Single();
  int i = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto v = client->Get(Key(i++ % kKeys));
    if (!v.ok()) state.SkipWithError(v.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGet)->Threads(1)->Threads(4)->UseRealTime();

// One thread, one command at a time: the time per GET of each kind of client.
void BM_SingleNodeGet(benchmark::State& state) {
  if (Env("TEST_REDIS_HOST").empty()) return state.SkipWithError("no Redis (run through scripts/servers.sh)");
  auto client = Single();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(client->Get(Key(i++ % kKeys)));
}
BENCHMARK(BM_SingleNodeGet)->UseRealTime();

void BM_ClusterGet(benchmark::State& state) {
  if (Env("TEST_REDIS_CLUSTER_NODES").empty()) return state.SkipWithError("no Redis cluster");
  auto client = ClusterClient();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(client->Get(Key(i++ % kKeys)));
}
BENCHMARK(BM_ClusterGet)->UseRealTime();

// Every GET to one node of the cluster: the client's routing against the
// single-node client, without the cost of waking three server processes.
void BM_ClusterGetOneNode(benchmark::State& state) {
  if (Env("TEST_REDIS_CLUSTER_NODES").empty()) return state.SkipWithError("no Redis cluster");
  auto client = ClusterClient();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(client->Get(TaggedKey(i++ % kKeys)));
}
BENCHMARK(BM_ClusterGetOneNode)->UseRealTime();

// What routing adds in the process: the command's key position and slot.
void BM_RouteKey(benchmark::State& state) {
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < kKeys; ++i) commands.push_back({"GET", Key(i)});
  int i = 0;
  for (auto _ : state) {
    const auto& c = commands[i++ % kKeys];
    benchmark::DoNotOptimize(KeySlot(c[*FirstKeyIndex(c)]));
  }
}
BENCHMARK(BM_RouteKey);

}  // namespace

BENCHMARK_MAIN();
