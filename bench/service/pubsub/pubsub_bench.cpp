// Publish cost: ten subscribers with room, and nine with room plus one full.
#include <benchmark/benchmark.h>

#include "service/pubsub/pubsub.h"

namespace {

using namespace std::chrono_literals;
using service::pubsub::DataMessage;
using service::pubsub::Publisher;
using service::pubsub::SubscriberPtr;

DataMessage Sample() {
  DataMessage m;
  m.ModelID = "model-1";
  m.NodeID = "node-1";
  m.Uid = "uid-1";
  m.Time = 1718000000123;
  m.Fields = std::make_shared<const service::ValueMap>(
      service::ValueMap{{"t1", service::Value(21.5)}, {"t2", service::Value("on")}});
  return m;
}

// Each subscriber is drained between iterations (outside the timing), so all
// ten always have room.
void BM_PublishTenWithRoom(benchmark::State& state) {
  Publisher pub(100ms, 10);
  std::vector<SubscriberPtr> subs;
  for (int i = 0; i < 10; ++i) {
    // Filters as the engine uses them: a search of a short uid list.
    std::vector<std::string> uids{"uid-0", "uid-1", "uid-2"};
    subs.push_back(pub.SubscribeTopic([uids](const DataMessage& m) {
      for (const auto& u : uids) {
        if (u == m.Uid) return true;
      }
      return false;
    }));
  }
  const DataMessage m = Sample();
  int queued = 0;
  for (auto _ : state) {
    pub.Publish(m);
    if (++queued == 10) {
      state.PauseTiming();
      for (auto& s : subs) {
        while (s->TryReceive()) {
        }
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishTenWithRoom);

// One subscriber never reads: its messages wait on its list and expire,
// while the nine others have the message at once; the publish itself never
// waits for the full one.
void BM_PublishNineWithRoomOneFull(benchmark::State& state) {
  Publisher pub(100ms, 10);
  std::vector<SubscriberPtr> subs;
  for (int i = 0; i < 9; ++i) subs.push_back(pub.Subscribe());
  auto full = pub.Subscribe();
  const DataMessage m = Sample();
  for (int i = 0; i < 10; ++i) pub.Publish(m);
  for (auto& s : subs) {
    while (s->TryReceive()) {
    }
  }
  for (auto _ : state) {
    pub.Publish(m);
    state.PauseTiming();
    for (auto& s : subs) {
      if (!s->TryReceive()) state.SkipWithError("a subscriber with room missed the message");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNineWithRoomOneFull);

}  // namespace

BENCHMARK_MAIN();
