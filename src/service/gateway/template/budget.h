#pragma once
// What one render may cost, and the per-render state that functions reach
// while it runs. Templates come from outside (gateway records, the debug
// route) and so does their data: every render runs within these limits and
// fails with a template error past any of them.
//
//   RenderScope scope;                  // Execute opens one per render
//   ...
//   if (!budget::Charge(n)) ...         // anywhere below it: the render is spent
//   if (Error e = budget::CheckElements(count)) return e;   // in a function
//
// Outside a render (no scope on the thread) nothing is limited.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "service/base/error.h"
#include "service/base/value.h"
#include "service/gateway/template/value.h"

namespace service::tmpl {

// ---- the limits (one place; the operator guide lists them) ----

// Steps of one render: actions, loop turns, function and template calls, and
// the work functions do, charged in the units below. About a second of work.
inline constexpr int64_t kMaxRenderSteps = 10'000'000;
// Bytes one render may write.
inline constexpr size_t kMaxOutputBytes = 16u << 20;
// Elements of any list or map, and bytes of any text, that one function builds.
inline constexpr size_t kMaxBuiltElements = 1'000'000;
inline constexpr size_t kMaxBuiltBytes = 16u << 20;
// Nesting of the template text (blocks, else-if chains, parentheses) ...
inline constexpr int kMaxParseDepth = 500;
// ... and of execution and escape analysis (blocks entered and templates
// called, counted together), so no render exhausts a thread's stack.
inline constexpr int kMaxExecDepth = 2'000;
// Steps the escape analysis of one template may take (nodes visited).
inline constexpr int64_t kMaxEscapeSteps = kMaxRenderSteps;

// Cost units: a step is about 100 ns of work. One step per element made
// anew, per this many elements copied or compared, per this many bytes
// scanned or built (character by character, as most text functions do), or per this many nanoseconds of processor time (key
// generation, password derivation, regular expressions).
inline constexpr size_t kElementsPerStep = 8;
inline constexpr size_t kBytesPerStep = 32;
inline constexpr int64_t kNanosPerStep = 100;

// The state of the render running on this thread.
class RenderState {
 public:
  // Takes `steps`; false once the render is past its budget (then for good).
  bool Charge(int64_t steps) {
    left_ -= steps;
    if (left_ >= 0) return true;
    if (error_.empty()) error_ = StepsError();
    left_ = -1;
    return false;
  }
  // Ends the render with `text` (the first limit passed wins).
  void Exceed(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    left_ = -1;
  }
  bool spent() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // The render's own copy of a map of the data (copy on first write): the
  // template sees what it changed for the rest of the render, while the data,
  // shared with other renders, never changes. Keyed by the data's storage.
  TMap* Overlay(const service::ValueMap* data) const {
    if (overlays_.empty()) return nullptr;
    auto it = overlays_.find(data);
    return it == overlays_.end() ? nullptr : it->second.get();
  }
  TMap* MakeOverlay(const service::SharedMap& data);

 private:
  static std::string StepsError();
  int64_t left_ = kMaxRenderSteps;
  std::string error_;
  std::unordered_map<const service::ValueMap*, std::shared_ptr<TMap>> overlays_;
};

namespace detail {
constinit inline thread_local RenderState* current_render = nullptr;
}

inline RenderState* CurrentRender() { return detail::current_render; }

// Installs a fresh RenderState on this thread for its lifetime.
class RenderScope {
 public:
  RenderScope() : saved_(detail::current_render) { detail::current_render = &state_; }
  ~RenderScope() { detail::current_render = saved_; }
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;
  RenderState& state() { return state_; }

 private:
  RenderState state_;
  RenderState* saved_;
};

namespace budget {

inline bool Charge(int64_t steps) {
  RenderState* r = detail::current_render;
  return !r || r->Charge(steps);
}
inline bool ChargeBytes(size_t bytes) { return Charge(static_cast<int64_t>(bytes / kBytesPerStep)); }
inline bool ChargeElements(size_t n) { return Charge(static_cast<int64_t>(n / kElementsPerStep)); }
inline bool Spent() {
  RenderState* r = detail::current_render;
  return r && r->spent();
}
// Ends the running render with `text`.
void Exceed(std::string text);

// The error for a function about to make `n` new elements (or bytes) past
// the limit, or that the render cannot pay for; an empty Error otherwise.
// Charges the making (a step per element).
Error CheckElements(uint64_t n);
Error CheckBytes(uint64_t n);
// The same for a size already reached while building (no charge).
inline bool TooManyElements(uint64_t n) { return n > kMaxBuiltElements; }
inline bool TooManyBytes(uint64_t n) { return n > kMaxBuiltBytes; }
Error ElementsError(uint64_t n);
Error BytesError(uint64_t n);

// The error of the render once spent (empty otherwise), for functions that
// stopped early because a helper found the budget spent.
Error SpentError();

// Measures the processor time of an expensive call and charges it; charges
// `estimate_steps` up front, so a render that cannot pay even that fails
// before the work starts.
class CostMeter {
 public:
  explicit CostMeter(int64_t estimate_steps);
  ~CostMeter();
  bool ok() const { return ok_; }

 private:
  int64_t estimate_;
  int64_t start_ns_ = 0;
  bool ok_;
};

}  // namespace budget
}  // namespace service::tmpl
