// The spool's cost per payload of ~200 bytes: stored (Append, committed),
// read back (ReadAfter) and removed once delivered (Remove), as the pipeline
// does. Files go to $SPOOL_BENCH_DIR (default ./spool-bench: a real disk,
// not a tmpfs, or sync=full measures nothing).
//   build/bench/service/spool/spool_bench
// - Lockstep/sync: the queue stays at most one deep (an endpoint keeping up):
//   each payload is appended, read alone and removed; sync 0 is NORMAL, 1 FULL.
// - BatchedAppend/sync: 16 payloads appended in one transaction (one fsync
//   with sync 1), then read and removed one by one.
// - Backlog/batch: 10,000 payloads appended (an outage), then drained in
//   reads of `batch` payloads, each removed on its own (one per 2xx).
// The time per iteration is per payload in Lockstep; per_payload (seconds,
// CPU) says the same for the two above.
// - OpenFull: opening a spool of 100,000 payloads (the check at start).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/spool/spool.h"

namespace {

namespace fs = std::filesystem;
using service::spool::Options;
using service::spool::Spool;

std::string BenchDir() {
  const char* d = std::getenv("SPOOL_BENCH_DIR");
  return d && *d ? d : "./spool-bench";
}

std::string Body() {
  std::string b = R"({"id":"node-17","uid":"uid-17","time":1718000000123,"fields":{)";
  while (b.size() < 190) b += R"("t)" + std::to_string(b.size()) + R"(":21.5,)";
  b.back() = '}';
  return b + "}";
}

std::shared_ptr<Spool> Fresh(benchmark::State& state, bool syncFull) {
  Options o;
  o.dir = BenchDir();
  o.syncFull = syncFull;
  fs::remove_all(o.dir);
  auto s = Spool::Open(o, "bench", "Bench");
  if (!s) {
    state.SkipWithError(s.error().text().c_str());
    return nullptr;
  }
  return *s;
}

void BM_Lockstep(benchmark::State& state) {
  auto s = Fresh(state, state.range(0) != 0);
  if (!s) return;
  const std::string body = Body();
  int64_t cursor = 0;
  for (auto _ : state) {
    if (s->Append("node-17", body, false)) state.SkipWithError("append");
    auto items = s->ReadAfter(cursor, 64, 1 << 20);
    if (!items || items->size() != 1) {
      state.SkipWithError("read");
      break;
    }
    cursor = items->front().seq;
    if (s->Remove(cursor)) state.SkipWithError("remove");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_Lockstep)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BatchedAppend(benchmark::State& state) {
  constexpr size_t kBatch = 16;
  auto s = Fresh(state, state.range(0) != 0);
  if (!s) return;
  const std::string body = Body();
  const std::vector<Spool::Payload> batch(kBatch, Spool::Payload{"node-17", body, false});
  int64_t cursor = 0;
  for (auto _ : state) {
    if (s->Append(batch)) state.SkipWithError("append");
    auto items = s->ReadAfter(cursor, kBatch, 1 << 20);
    if (!items || items->size() != kBatch) {
      state.SkipWithError("read");
      break;
    }
    for (const auto& it : *items) {
      cursor = it.seq;
      if (s->Remove(it.seq)) state.SkipWithError("remove");
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  state.counters["per_payload"] = benchmark::Counter(double(state.iterations() * kBatch),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchedAppend)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Backlog(benchmark::State& state) {
  constexpr int kPayloads = 10'000;
  auto s = Fresh(state, false);
  if (!s) return;
  const std::string body = Body();
  const size_t batch = size_t(state.range(0));
  int64_t cursor = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPayloads; ++i)
      if (s->Append("node-" + std::to_string(i % 50), body, false)) state.SkipWithError("append");
    for (size_t done = 0; done < kPayloads;) {
      auto items = s->ReadAfter(cursor, batch, 1 << 20);
      if (!items || items->empty()) {
        state.SkipWithError("read");
        return;
      }
      for (const auto& it : *items) {
        cursor = it.seq;
        if (s->Remove(it.seq)) state.SkipWithError("remove");
      }
      done += items->size();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPayloads);
  // Per payload, like Lockstep.
  state.counters["per_payload"] = benchmark::Counter(double(state.iterations()) * kPayloads,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Backlog)->ArgName("batch")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// Open of a spool holding 100,000 payloads (about 20 MB): the integrity
// check reads the whole file, then the depth is counted.
void BM_OpenFull(benchmark::State& state) {
  constexpr size_t kPayloads = 100'000;
  Options o;
  o.dir = BenchDir();
  fs::remove_all(o.dir);
  {
    auto s = Spool::Open(o, "bench", "Bench");
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    const std::string body = Body();
    const std::vector<Spool::Payload> batch(1000, Spool::Payload{"node-17", body, false});
    for (size_t i = 0; i < kPayloads; i += batch.size())
      if ((*s)->Append(batch)) state.SkipWithError("append");
  }
  for (auto _ : state) {
    auto s = Spool::Open(o, "bench", "Bench");
    if (!s || (*s)->depth().payloads != kPayloads) state.SkipWithError("open");
  }
  state.counters["file_mb"] = double(fs::file_size(fs::path(o.dir) / "bench.db")) / 1e6;
}
BENCHMARK(BM_OpenFull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
