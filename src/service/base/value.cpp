#include "service/base/value.h"

namespace service {
namespace {

// The values still to be given back by the outermost release on this thread.
thread_local std::vector<Value>* pending = nullptr;

bool IsContainer(const Value& v) { return v.is_list() || v.is_map(); }

// When v is the last owner of its list or map, keeps its nested lists and
// maps alive in `out`, so that dropping v frees one level only.
void HoldChildren(const Value& v, std::vector<Value>& out) {
  if (v.is_list()) {
    const SharedList& list = v.shared_list();
    if (!list || list.use_count() != 1) return;
    for (const Value& x : *list) {
      if (IsContainer(x)) out.push_back(x);
    }
  } else if (v.is_map()) {
    const SharedMap& map = v.shared_map();
    if (!map || map.use_count() != 1) return;
    for (const auto& [key, x] : *map) {
      if (IsContainer(x)) out.push_back(x);
    }
  }
}

// Whether v is the last owner of a list or map that holds a list or map.
bool HasNested(const Value& v) {
  if (v.is_list()) {
    const SharedList& list = v.shared_list();
    if (!list || list.use_count() != 1) return false;
    for (const Value& x : *list) {
      if (IsContainer(x)) return true;
    }
  } else if (v.is_map()) {
    const SharedMap& map = v.shared_map();
    if (!map || map.use_count() != 1) return false;
    for (const auto& [key, x] : *map) {
      if (IsContainer(x)) return true;
    }
  }
  return false;
}

}  // namespace

void Value::ReleaseNested() noexcept {
  if (pending != nullptr) {  // inside an outer release: hand the children to it
    try {
      HoldChildren(*this, *pending);
    } catch (...) {
      // Out of memory: what is not held is given back by plain recursion.
    }
    return;
  }
  if (!HasNested(*this)) return;
  try {
    std::vector<Value> work;
    pending = &work;
    work.push_back(std::move(*this));
    while (!work.empty()) {
      Value v = std::move(work.back());
      work.pop_back();
    }  // each v's destructor moves its own children onto work
    pending = nullptr;
  } catch (...) {
    // Out of memory: the rest is given back by plain recursion.
    pending = nullptr;
  }
}

}  // namespace service
