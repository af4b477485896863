#pragma once
// Read sections that take no lock, and reclamation that waits for them
// (epoch based). A reader marks its thread's slot with the current epoch while
// it reads; a writer that unlinks something either waits for every section
// begun before the unlink (Synchronize) or hands it to Retire, which frees it
// once those sections have ended. Sections nest and never block.
//
//   {
//     rcu::ReadGuard guard;
//     const Table* t = table.load(std::memory_order_seq_cst);
//     copy = t->Find(key);            // t stays valid until the guard ends
//   }
//   old = table.exchange(fresh, std::memory_order_seq_cst);
//   rcu::Synchronize();               // not inside a read section
//   delete old;
#include <cstdint>

namespace service::logic::rcu {

struct Slot;

class ReadGuard {
 public:
  ReadGuard();
  ~ReadGuard();
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  Slot* slot_;  // the calling thread's
};

// Calls free(p) once every read section that may still see p has ended: at
// once when none is running, else on a later Retire or Synchronize. Never
// waits, so it may be called inside a read section.
void Retire(void* p, void (*free)(void*));

template <class T>
void RetireObject(const T* p) {
  Retire(const_cast<T*>(p), [](void* q) { delete static_cast<T*>(q); });
}

// Waits until every read section begun before the call has ended, then frees
// what was retired before it. Must not be called inside a read section.
void Synchronize();

// Objects retired and not yet freed (tests).
uint64_t PendingRetired();

}  // namespace service::logic::rcu
