/*
 * Keeps weak references to the maps of watched messages and trims the heap once the last has
 * expired; an atomic flag spares the usual call the lock.
 */
#include "service/gateway/subscription/outsized_memory.h"

#include <malloc.h>

#include <algorithm>

namespace service::gateway::subscription {

void OutsizedMemory::Watch(const model::DataMessage& message) {
  std::lock_guard lock(mu_);
  for (const auto* map : {&message.Fields, &message.InputMap}) {
    if (*map) maps_.emplace_back(*map);
  }
  watching_ = !maps_.empty();
}

void OutsizedMemory::ReleaseIfGone() {
  if (!watching_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mu_);
    if (!std::all_of(maps_.begin(), maps_.end(), [](const auto& m) { return m.expired(); })) return;
    maps_.clear();
    watching_ = false;
  }
  // Runs after the lock is dropped, so a concurrent Watch need not wait for the trim.
  Release();
}

void OutsizedMemory::Release() { ::malloc_trim(0); }

OutsizedMemory& Outsized() {
  static OutsizedMemory watcher;
  return watcher;
}

}  // namespace service::gateway::subscription
