// libFuzzer entry: any bytes as a template, parsed, escaped and executed in
// HTML and text mode over a data message, without and with the function
// library. Errors are fine; crashes, hangs and sanitizer reports are not,
// and neither is a render that runs past its budget: the whole library is
// there (repeat 1e9, until 1e9 and key generation included), as the render
// budget bounds every call; only the network lookup is left out.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/template.h"
#ifdef TMPL_FUZZ_WITH_FUNCS
#include "service/gateway/template/funcs/sprig.h"
#endif

namespace {

const service::tmpl::TValue& Dot() {
  static const service::tmpl::TValue dot = [] {
    service::model::DataMessage m;
    m.ModelID = "m1";
    m.Uid = "u1";
    m.Time = 1700000000123;
    m.Fields = std::make_shared<const service::ValueMap>(service::ValueMap{
        {"temp", 21.5}, {"s", "a\"b<c>&d"}, {"n", nullptr}, {"l", service::ValueList{1.0, "x"}}});
    return service::tmpl::TValue::FromMessage(m);
  }();
  return dot;
}

const service::tmpl::FuncMap& Library() {
  static const service::tmpl::FuncMap funcs = [] {
    service::tmpl::FuncMap m;
#ifdef TMPL_FUZZ_WITH_FUNCS
    m = service::tmpl::funcs::SprigFuncs();
    m.erase("getHostByName");
#endif
    return m;
  }();
  return funcs;
}

// A render that passed its budget by far: the budget is about a second of
// work, so many seconds (even under the sanitizers) mean a cost the budget does not see.
void CheckTime(std::chrono::steady_clock::time_point start, std::string_view text) {
  auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::seconds(8)) {
    std::fprintf(stderr, "render took %lld ms: %.*s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                 static_cast<int>(std::min<size_t>(text.size(), 2000)), text.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const service::tmpl::FuncMap funcs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto* f : {&funcs, &Library()}) {
    auto start = std::chrono::steady_clock::now();
    auto html = service::tmpl::RenderHtml("fz", text, *f, Dot());
    CheckTime(start, text);
    start = std::chrono::steady_clock::now();
    auto plain = service::tmpl::RenderText("fz", text, *f, Dot());
    CheckTime(start, text);
    if (html.ok() && html->size() > service::tmpl::kMaxOutputBytes) std::abort();
    if (plain.ok() && plain->size() > service::tmpl::kMaxOutputBytes) std::abort();
  }
  return 0;
}
