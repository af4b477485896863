#include "service/logic/rcu.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace service::logic::rcu {

// One per thread that has read; slots are reused after their thread ends and
// never freed, so a writer may walk the list without a lock.
struct alignas(64) Slot {
  std::atomic<uint64_t> epoch{0};  // 0: not reading; else the epoch seen on entry
  std::atomic<bool> used{false};
  Slot* next = nullptr;
  int depth = 0;  // touched by the owning thread only
};

namespace {

std::atomic<Slot*> g_slots{nullptr};
// Starts at 1 so that 0 can mean "not reading".
std::atomic<uint64_t> g_epoch{1};

struct Retired {
  void* p;
  void (*free)(void*);
  uint64_t epoch;  // safe once every reader's epoch is 0 or at least this
};
std::mutex g_retired_mu;
std::vector<Retired> g_retired;
std::atomic<uint64_t> g_pending{0};

Slot* AcquireSlot() {
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    bool expected = false;
    if (!s->used.load(std::memory_order_relaxed) &&
        s->used.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return s;
  }
  auto* s = new Slot;
  s->used.store(true, std::memory_order_relaxed);
  Slot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_acq_rel, std::memory_order_relaxed));
  return s;
}

constinit thread_local Slot* t_slot_fast = nullptr;

struct ThreadSlot {
  Slot* slot = AcquireSlot();
  ~ThreadSlot() {
    t_slot_fast = nullptr;
    slot->epoch.store(0, std::memory_order_release);
    slot->used.store(false, std::memory_order_release);
  }
};
thread_local ThreadSlot t_slot;
// The slot, kept in t_slot_fast once this thread has one: a constant-
// initialised thread-local is read without the lazy-initialisation check
// t_slot costs on every access.
Slot* MySlot() {
  Slot* s = t_slot_fast;
  if (s == nullptr) [[unlikely]] s = t_slot_fast = t_slot.slot;
  return s;
}

// The smallest epoch of a running read section, or the largest value when none runs.
uint64_t OldestReader() {
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    const uint64_t e = s->epoch.load(std::memory_order_seq_cst);
    if (e != 0) oldest = std::min(oldest, e);
  }
  return oldest;
}

void Reclaim() {
  std::vector<Retired> ready;
  {
    std::lock_guard lock(g_retired_mu);
    if (g_retired.empty()) return;
    const uint64_t oldest = OldestReader();
    auto keep = std::partition(g_retired.begin(), g_retired.end(),
                               [oldest](const Retired& r) { return r.epoch > oldest; });
    ready.assign(keep, g_retired.end());
    g_retired.erase(keep, g_retired.end());
  }
  g_pending.fetch_sub(ready.size(), std::memory_order_relaxed);
  for (const Retired& r : ready) r.free(r.p);
}

}  // namespace

ReadGuard::ReadGuard() : slot_(MySlot()) {
  Slot* s = slot_;
  if (s->depth++ == 0) s->epoch.store(g_epoch.load(std::memory_order_acquire), std::memory_order_seq_cst);
}

ReadGuard::~ReadGuard() {
  Slot* s = slot_;
  if (--s->depth == 0) s->epoch.store(0, std::memory_order_release);
}

void Retire(void* p, void (*free)(void*)) {
  // Sections that read this epoch or a later one began after p was unlinked.
  const uint64_t epoch = g_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  {
    std::lock_guard lock(g_retired_mu);
    g_retired.push_back({p, free, epoch});
  }
  g_pending.fetch_add(1, std::memory_order_relaxed);
  Reclaim();
}

void Synchronize() {
  assert(MySlot()->depth == 0 && "Synchronize inside a read section");
  const uint64_t target = g_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    for (;;) {
      const uint64_t e = s->epoch.load(std::memory_order_seq_cst);
      if (e == 0 || e >= target) break;
      std::this_thread::yield();
    }
  }
  Reclaim();
}

uint64_t PendingRetired() { return g_pending.load(std::memory_order_relaxed); }

}  // namespace service::logic::rcu
