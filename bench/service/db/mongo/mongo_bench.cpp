// An aggregate of 10,000 small documents from the MongoDB stand-in, read one
// document at a time and decoded; and the decoding alone. Needs the stand-in
// of scripts/servers.sh:
//   scripts/servers.sh run -- build/bench/service/db/mongo/mongo_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "service/db/mongo/client.h"
#include "service/db/mongo/codec.h"
#include "service/db/mongo/uri.h"
#include "service/db/mongo/value.h"

namespace {

using namespace service::db::mongo;

// Serves both as the number of documents inserted and as the count each aggregate must read back,
// so the two can't drift apart.
constexpr int kDocs = 10000;

// An unset variable comes back as an empty string, because building a std::string from a null
// pointer is undefined. Callers test with empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Document Small(int i) {
  // The prefix has 20 hex digits and the number adds four, from 1000 to 9999, which makes the 24
  // digits of an ObjectId; i = 7 ends in 1007.
  return Document{{"_id", *ObjectId::FromHex("64b7f0c2e4b0a1a2b3c4" + std::to_string(1000 + i % 9000))},
                  {"uid", "node-" + std::to_string(i)},
                  {"name", "泵站"},
                  {"seq", int32_t{i}},
                  {"value", 21.5 + i},
                  {"createTime", DateTime{1700000000000 + i}},
                  {"online", i % 2 == 0}};
}

// The static runs its setup once, on the first call, and keeps whatever came out. A null from a
// failed connection or insert is kept too, so later calls return null without trying again.
std::shared_ptr<MongoDatabase> Db() {
  static std::shared_ptr<MongoDatabase> db = []() -> std::shared_ptr<MongoDatabase> {
    auto client = MongoClient::New(ConnectionString(Env("TEST_MONGO_USER"), Env("TEST_MONGO_PASS"),
                                                    Env("TEST_MONGO_HOST"), std::atoi(Env("TEST_MONGO_PORT").c_str()),
                                                    "admin"),
                                   {});
    if (!client) return nullptr;
    auto db = (*client)->Database("bench");
    // Documents left by an earlier run would push the count past kDocs and fail the check in
    // BM_Aggregate10k.
    db->Drop("small");
    std::vector<Document> docs;
    for (int i = 0; i < kDocs; ++i) docs.push_back(Small(i));
    if (db->InsertMany("small", docs)) return nullptr;
    return db;
  }();
  return db;
}

// items/s: documents read and decoded per second, the server's part included.
void BM_Aggregate10k(benchmark::State& state) {
  if (Env("TEST_MONGO_HOST").empty()) return state.SkipWithError("no MongoDB stand-in (run through scripts/servers.sh)");
  auto db = Db();
  if (!db) return state.SkipWithError("stand-in not ready");
  const bool to_value = state.range(0) != 0;
  for (auto _ : state) {
    AggregateOptions opts;
    // Set afresh in each iteration, so the 100 seconds bound one aggregate and not the whole
    // benchmark.
    opts.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    // An empty $match lets every document through, so the cursor walks the whole collection.
    auto cursor = db->Aggregate("small", Array{Document{{"$match", Document{}}}}, opts);
    if (!cursor) return state.SkipWithError(cursor.error().text().c_str());
    int n = 0;
    while (cursor->Next()) {
      auto doc = cursor->Decode();
      if (to_value) benchmark::DoNotOptimize(ToValue(*doc));
      benchmark::DoNotOptimize(doc);
      ++n;
    }
    // Next() returning false ends the loop whatever the cause; without this check a cursor that
    // stopped early would pass for a fast run.
    if (n != kDocs) return state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
// Real time is needed because waiting for the server uses hardly any CPU time in this thread.
BENCHMARK(BM_Aggregate10k)->Arg(0)->Arg(1)->ArgName("to_value")->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding alone: BSON bytes to a Document (and on to a JSON value).
void BM_DecodeSmall(benchmark::State& state) {
  // Encoded once before the loop, so only the decoding is timed, and no server is needed.
  const std::string bytes = Encode(Small(7));
  const bool to_value = state.range(0) != 0;
  for (auto _ : state) {
    auto doc = Decode(bytes);
    if (to_value) benchmark::DoNotOptimize(ToValue(*doc));
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSmall)->Arg(0)->Arg(1)->ArgName("to_value");

}  // namespace

BENCHMARK_MAIN();
