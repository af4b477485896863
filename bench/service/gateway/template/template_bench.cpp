// Typical gateway payload renders: parse + escape analysis + execution per
// render, as a pipeline does for every message or batch; and execution alone
// for a template parsed once.
#include <benchmark/benchmark.h>

#include <string>

#include "service/gateway/template/template.h"
#include "service/gateway/template/template_cache.h"
#ifdef TMPL_BENCH_WITH_FUNCS
#include "service/gateway/template/funcs/sprig.h"
#endif

namespace service::tmpl {
namespace {

// Left empty: the two templates below use only built-in actions, so these renders carry no
// function library.
const FuncMap kFuncs;

// A JSON-shaped template over one data message.
constexpr const char* kMessageTemplate =
    R"({"device":"{{.Uid}}","model":"{{.ModelID}}","ts":{{.Time}},"values":{ {{- range $k, $v := .Fields}}"{{$k}}":{{$v}},{{end -}} "n":0}})";
// A JSON-shaped template over a list of data points.
constexpr const char* kBatchTemplate =
    R"([{{range $i, $e := .}}{{if $i}},{{end}}{"tag":"{{$e.TagId}}","uid":"{{$e.Uid}}","time":{{$e.Time}},"value":{{$e.Value}}}{{end}}])";

// Ten numeric fields, tag0 = 20.5 up to tag9 = 29.5. The map is filled first and then moved behind
// a pointer to const, so it can't be changed through the message afterwards.
model::DataMessage Message() {
  model::DataMessage m;
  m.ModelID = "model-1";
  m.NodeID = "node-1";
  m.Uid = "uid-0001";
  m.Time = 1700000000123;
  ValueMap fields;
  for (int i = 0; i < 10; i++) fields["tag" + std::to_string(i)] = 20.5 + i;
  m.Fields = std::make_shared<const ValueMap>(std::move(fields));
  return m;
}

// Time and value both rise with the index: Points(2) gives tag0 with 20.5 at 170000000012 and tag1
// with 21.5 at 170000000013.
model::RealTimeDataList Points(int n) {
  model::RealTimeDataList list;
  for (int i = 0; i < n; i++) list.push_back({"tag" + std::to_string(i), "uid-0001", 170000000012 + i, 20.5 + i});
  return list;
}

// The message is built once, but wrapping it in a TValue is timed along with the render. The
// template writes a comma after each field, and its closing "n":0 keeps the JSON valid after the
// last one, even with no fields.
void BM_RenderMessage(benchmark::State& state) {
  model::DataMessage m = Message();
  for (auto _ : state) {
    auto out = RenderHtml("gw", kMessageTemplate, kFuncs, TValue::FromMessage(m));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderMessage);

void BM_RenderBatch(benchmark::State& state) {
  model::RealTimeDataList points = Points(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = RenderHtml("gw", kBatchTemplate, kFuncs, TValue::FromDataPoints(points));
    benchmark::DoNotOptimize(out);
  }
}
// With one point the fixed cost per render weighs most; the extra time at 100 points, divided by
// 99, approximates the cost of one more point. The template puts a comma before each point but the
// first, since index 0 counts as false.
BENCHMARK(BM_RenderBatch)->Arg(1)->Arg(100);

// Makes the same Parse call that BM_ExecuteParsedBatch makes before its loop, so the two show the
// halves of a batch render separately.
void BM_ParseAndEscapeOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto t = Template::Parse("gw", kBatchTemplate, kFuncs);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseAndEscapeOnly);

void BM_ExecuteParsedBatch(benchmark::State& state) {
  // Parsing stays outside the loop; what is timed is execution plus wrapping the 100 points in a
  // TValue. Compare with BM_RenderBatch/100, which hands over the template text each time.
  auto t = Template::Parse("gw", kBatchTemplate, kFuncs);
  model::RealTimeDataList points = Points(100);
  for (auto _ : state) {
    auto out = t->Execute(TValue::FromDataPoints(points));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteParsedBatch);

}  // namespace
}  // namespace service::tmpl

namespace service::tmpl {
namespace {

// Renders through the parse cache, as a pipeline keeping its parsed template would.
void BM_RenderBatchCached(benchmark::State& state) {
  // Local to the function, so each run starts with an empty cache and its first Get can't be a
  // hit.
  TemplateCache cache;
  model::RealTimeDataList points = Points(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Get stays inside the loop on purpose: the lookup is part of what a cached render costs.
    auto t = cache.Get("gw", kBatchTemplate, kFuncs);
    auto out = (*t)->Execute(TValue::FromDataPoints(points));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderBatchCached)->Arg(1)->Arg(100);

// The counterpart of BM_RenderMessage: same message and template, so the gap between them is what
// the cache saves.
void BM_RenderMessageCached(benchmark::State& state) {
  TemplateCache cache;
  model::DataMessage m = Message();
  for (auto _ : state) {
    auto t = cache.Get("gw", kMessageTemplate, kFuncs);
    auto out = (*t)->Execute(TValue::FromMessage(m));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderMessageCached);

#ifdef TMPL_BENCH_WITH_FUNCS
// The same renders with the function library added, as the gateways do.
void BM_RenderMessageWithLibrary(benchmark::State& state) {
  model::DataMessage m = Message();
  for (auto _ : state) {
    // SprigFuncs() is called in every iteration, so its cost counts. The template calls none of
    // the functions, so the difference from BM_RenderMessage is the price of merely having the
    // library there.
    auto out = RenderHtml("gw", kMessageTemplate, funcs::SprigFuncs(), TValue::FromMessage(m));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderMessageWithLibrary);

void BM_RenderBatchWithLibrary(benchmark::State& state) {
  model::RealTimeDataList points = Points(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = RenderHtml("gw", kBatchTemplate, funcs::SprigFuncs(), TValue::FromDataPoints(points));
    benchmark::DoNotOptimize(out);
  }
}
// Same sizes as BM_RenderBatch, so the results can be compared pair by pair.
BENCHMARK(BM_RenderBatchWithLibrary)->Arg(1)->Arg(100);
#endif

}  // namespace
}  // namespace service::tmpl
