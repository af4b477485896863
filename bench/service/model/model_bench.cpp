// Decode and encode of data messages, and encode of a large batch of points.
#include <benchmark/benchmark.h>

#include "service/model/codec.h"

namespace {

using namespace service;
using namespace service::model;

// Ten fields: numbers, texts and one nested object, as a node publishes them.
constexpr std::string_view kMessage =
    R"({"modelId":"model-boiler-01","nodeId":"node-000123","uid":"u-000123","time":1718000000123,)"
    R"("fields":{"temperature":21.5,"pressure":101325,"humidity":0.43,"running":true,)"
    R"("mode":"auto","label":"boiler <north>","count":12345,"ratio":1e-7,"setpoint":65,)"
    R"("meta":{"site":"plant-a","line":3,"tags":["a","b"]}},"inputMap":{}})";

void BM_DecodeDataMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto m = DecodeDataMessage(kMessage);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessage.size()));
}
BENCHMARK(BM_DecodeDataMessage);

// A message whose "fields" key is repeated n times, one new tag each time:
// the cost per repetition stays flat (the field's map grows in place).
void BM_DecodeRepeatedFieldsKey(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += "\"fields\":{\"t" + std::to_string(i) + "\":" + std::to_string(i) + "},";
  }
  text += "\"uid\":\"u\"}";
  for (auto _ : state) {
    auto m = DecodeDataMessage(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeRepeatedFieldsKey)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_EncodeDataMessage(benchmark::State& state) {
  const DataMessage m = DecodeDataMessage(kMessage).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendDataMessage(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDataMessage);

void BM_EncodeRealTimeDataList(benchmark::State& state) {
  RealTimeDataList list;
  list.reserve(static_cast<std::size_t>(state.range(0)));
  for (int64_t i = 0; i < state.range(0); ++i) {
    Value v = i % 3 == 0 ? Value(21.5 + static_cast<double>(i)) : i % 3 == 1 ? Value("on") : Value(true);
    list.push_back({"tag-" + std::to_string(i % 50), "node-" + std::to_string(i / 50),
                    171800000012 + i, std::move(v)});
  }
  for (auto _ : state) {
    std::string out = EncodeRealTimeDataList(list);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeRealTimeDataList)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
