/*
 * Charges template work against the current render and turns exceeded limits into errors. The
 * checks refuse a single oversized result before charging for it, so a caller can tell a size
 * error from a spent budget. CostMeter charges an estimate up front and tops it up from measured
 * CPU time when it ends.
 */
#include "service/gateway/template/budget.h"

#include <fmt/format.h>
#include <time.h>

namespace service::tmpl {

std::string RenderState::StepsError() {
  return fmt::format("render exceeds its budget of {} steps", kMaxRenderSteps);
}

// Copied on first use and kept per source map, so later calls with the same data get the same
// TMap, earlier changes included.
TMap* RenderState::MakeOverlay(const service::SharedMap& data) {
  auto& slot = overlays_[data.get()];
  if (!slot) {
    TMap copy;
    for (const auto& [k, v] : *data) copy.emplace(k, TValue::FromJson(v));
    slot = TValue::MapStorage(std::move(copy));
    // The copy costs what its entries cost.
    Charge(static_cast<int64_t>(data->size() / kElementsPerStep));
  }
  return slot.get();
}

namespace budget {

void Exceed(std::string text) {
  if (RenderState* r = detail::current_render) r->Exceed(std::move(text));
}

Error ElementsError(uint64_t n) {
  return Error(fmt::format("list of {} elements exceeds the limit of {}", n, kMaxBuiltElements));
}

Error BytesError(uint64_t n) {
  return Error(fmt::format("text of {} bytes exceeds the limit of {} bytes", n, kMaxBuiltBytes));
}

Error CheckElements(uint64_t n) {
  if (TooManyElements(n)) return ElementsError(n);
  if (!Charge(static_cast<int64_t>(n))) return SpentError();
  return Error();
}

Error CheckBytes(uint64_t n) {
  if (TooManyBytes(n)) return BytesError(n);
  if (!ChargeBytes(static_cast<size_t>(n))) return SpentError();
  return Error();
}

Error SpentError() {
  RenderState* r = detail::current_render;
  if (!r || !r->spent()) return Error();
  return Error(r->error());
}

namespace {
// Counts this thread's CPU time only, so time spent blocked is not charged.
int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

CostMeter::CostMeter(int64_t estimate_steps) : estimate_(estimate_steps), ok_(Charge(estimate_steps)) {
  if (ok_ && detail::current_render) start_ns_ = ThreadCpuNanos();
}

CostMeter::~CostMeter() {
  if (!ok_ || !detail::current_render) return;
  int64_t used = (ThreadCpuNanos() - start_ns_) / kNanosPerStep;
  // Only the excess is charged: an estimate of 5 steps with 8 measured adds 3, while 4 measured
  // refunds nothing.
  if (used > estimate_) Charge(used - estimate_);
}

}  // namespace budget
}  // namespace service::tmpl
