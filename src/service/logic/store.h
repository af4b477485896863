#pragma once
// Store<V>: a concurrent map from text to immutable values held by shared
// pointers. Reads take no lock: a hash table of immutable entries, each
// bucket a chain published by one atomic store, read inside an rcu read
// section. Writers take the store's mutex; a write of one key replaces that
// key's entry (the chain up to it is copied), so each store or load of one
// key is atomic and a reader never sees a half-written value. Unlinked
// entries and tables are freed once no reader can hold them.
//
//   Store<Node> nodes;
//   nodes.Put("n1", std::make_shared<const Node>(node));
//   std::shared_ptr<const Node> n = nodes.Get("n1");      // null when absent
//   Node copy;
//   bool found = nodes.Read("n1", [&](const Node& n) { copy = n; });
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/logic/rcu.h"

namespace service::logic {

template <class V>
class Store {
 public:
  using Ptr = std::shared_ptr<const V>;

  Store() : table_(new Table(kMinBuckets)) {}
  ~Store() { FreeTable(table_.load(std::memory_order_relaxed), true); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Calls read(const V&) with the value under key while it cannot be freed;
  // false when the key is absent.
  template <class F>
  bool Read(std::string_view key, F&& read) const {
    rcu::ReadGuard guard;
    const Entry* e = Find(key);
    if (e == nullptr) return false;
    std::forward<F>(read)(*e->value);
    return true;
  }

  // The value under key, or null.
  Ptr Get(std::string_view key) const {
    rcu::ReadGuard guard;
    const Entry* e = Find(key);
    return e ? e->value : nullptr;
  }

  // Stores value under key, replacing what was there. The replaced entry is
  // freed later (rcu::Retire), so this never waits for readers.
  void Put(std::string key, Ptr value) {
    std::vector<const Entry*> unlinked;
    const Table* dropped = nullptr;
    {
      std::lock_guard lock(mu_);
      dropped = PutLocked(std::move(key), std::move(value), unlinked, /*only_if_absent=*/false);
    }
    for (const Entry* e : unlinked) rcu::RetireObject(e);
    if (dropped) RetireTable(dropped);
  }

  // Stores value unless the key is present, or the store was cleared since
  // Generation() returned generation; false when nothing was stored. A value
  // computed from what was read before a Clear is thus never stored after it.
  bool PutIfAbsent(std::string key, Ptr value, uint64_t generation) {
    std::vector<const Entry*> unlinked;
    const Table* dropped = nullptr;
    bool stored;
    {
      std::lock_guard lock(mu_);
      if (generation != generation_.load(std::memory_order_relaxed)) return false;
      const size_t before = table_.load(std::memory_order_relaxed)->count;
      dropped = PutLocked(std::move(key), std::move(value), unlinked, /*only_if_absent=*/true);
      stored = dropped != nullptr || table_.load(std::memory_order_relaxed)->count != before;
    }
    for (const Entry* e : unlinked) rcu::RetireObject(e);
    if (dropped) RetireTable(dropped);
    return stored;
  }

  // Stores every pair (a later pair with the same key wins) at once: a new
  // table holding the pairs and every other entry of the current one is
  // published in one step, so a reader sees each key's old value or its new
  // one and nothing is removed. Far cheaper than a Put per pair for a large
  // batch. Waits for readers of the replaced table before freeing it; must
  // not be called inside a read section.
  void PutAll(std::vector<std::pair<std::string, Ptr>> entries) {
    if (entries.empty()) return;
    const Table* old;
    {
      std::lock_guard lock(mu_);
      old = table_.load(std::memory_order_relaxed);
      size_t buckets = kMinBuckets;
      while (buckets < old->count + entries.size()) buckets *= 2;
      auto* t = new Table(buckets);
      for (auto& [key, value] : entries) {
        const size_t h = Hash(key);
        if (Entry* e = FindUnpublished(*t, key, h)) {
          e->value = std::move(value);
        } else {
          Link(*t, new Entry{std::move(key), std::move(value), h, nullptr});
        }
      }
      for (size_t b = 0; b <= old->mask; ++b) {
        for (const Entry* e = old->buckets[b].load(std::memory_order_relaxed); e; e = e->next)
          if (!FindUnpublished(*t, e->key, e->hash)) Link(*t, new Entry{e->key, e->value, e->hash, nullptr});
      }
      table_.store(t, std::memory_order_seq_cst);
    }
    rcu::Synchronize();
    FreeTable(old, true);
  }

  // Calls found(const V&) with the value under key while it cannot be freed,
  // or absent() when the key is absent; returns what the call returns (a
  // result built in place from the value, say).
  template <class Found, class Absent>
  auto Visit(std::string_view key, Found&& found, Absent&& absent) const {
    rcu::ReadGuard guard;
    if (const Entry* e = Find(key)) return std::forward<Found>(found)(*e->value);
    return std::forward<Absent>(absent)();
  }

  // Replaces the whole content with nothing, at once: a reader sees either
  // the old table or the new empty one. Must not be called inside a read section.
  void Clear() {
    const Table* old;
    {
      std::lock_guard lock(mu_);
      old = table_.exchange(new Table(kMinBuckets), std::memory_order_seq_cst);
      generation_.fetch_add(1, std::memory_order_release);
    }
    rcu::Synchronize();
    FreeTable(old, true);
  }

  // Counts the Clear calls so far.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return table_.load(std::memory_order_relaxed)->count;
  }

 private:
  static constexpr size_t kMinBuckets = 16;

  // One cache line: a lookup that hits reads the bucket and this line only.
  struct alignas(64) Entry {
    std::string key;
    Ptr value;
    size_t hash;
    const Entry* next;
  };

  struct Table {
    explicit Table(size_t n) : mask(n - 1), buckets(new std::atomic<const Entry*>[n]) {
      for (size_t i = 0; i < n; ++i) buckets[i].store(nullptr, std::memory_order_relaxed);
    }
    size_t mask;
    std::unique_ptr<std::atomic<const Entry*>[]> buckets;
    size_t count = 0;  // writers only, under mu_
  };

  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // A table no reader can see yet (PutAll builds one).
  static Entry* FindUnpublished(Table& t, std::string_view key, size_t h) {
    for (const Entry* e = t.buckets[h & t.mask].load(std::memory_order_relaxed); e; e = e->next)
      if (e->hash == h && e->key == key) return const_cast<Entry*>(e);
    return nullptr;
  }
  static void Link(Table& t, Entry* e) {
    std::atomic<const Entry*>& bucket = t.buckets[e->hash & t.mask];
    e->next = bucket.load(std::memory_order_relaxed);
    bucket.store(e, std::memory_order_relaxed);
    ++t.count;
  }

  // Inside a read section.
  const Entry* Find(std::string_view key) const {
    const size_t h = Hash(key);
    const Table* t = table_.load(std::memory_order_seq_cst);
    for (const Entry* e = t->buckets[h & t->mask].load(std::memory_order_seq_cst); e; e = e->next)
      if (e->hash == h && e->key == key) return e;
    return nullptr;
  }

  // Under mu_. Entries it unlinks go to unlinked; returns the table it
  // replaced when it grew (to be freed with its entries), else null.
  const Table* PutLocked(std::string key, Ptr value, std::vector<const Entry*>& unlinked, bool only_if_absent) {
    Table* t = table_.load(std::memory_order_relaxed);
    const size_t h = Hash(key);
    std::atomic<const Entry*>& bucket = t->buckets[h & t->mask];
    const Entry* head = bucket.load(std::memory_order_relaxed);
    const Entry* found = head;
    while (found && !(found->hash == h && found->key == key)) found = found->next;
    if (found == nullptr) {
      bucket.store(new Entry{std::move(key), std::move(value), h, head}, std::memory_order_seq_cst);
      if (++t->count > t->mask + 1) return Grow(t);
      return nullptr;
    }
    if (only_if_absent) return nullptr;
    // Copy the chain up to the entry, ending in its replacement.
    const Entry* chain = new Entry{std::move(key), std::move(value), h, found->next};
    std::vector<const Entry*> prefix;
    for (const Entry* e = head; e != found; e = e->next) prefix.push_back(e);
    for (auto it = prefix.rbegin(); it != prefix.rend(); ++it)
      chain = new Entry{(*it)->key, (*it)->value, (*it)->hash, chain};
    bucket.store(chain, std::memory_order_seq_cst);
    unlinked.insert(unlinked.end(), prefix.begin(), prefix.end());
    unlinked.push_back(found);
    return nullptr;
  }

  // Under mu_: a table of twice the buckets with copies of every entry; the
  // old table keeps its own entries, freed with it.
  const Table* Grow(Table* old) {
    auto* t = new Table((old->mask + 1) * 2);
    for (size_t b = 0; b <= old->mask; ++b) {
      for (const Entry* e = old->buckets[b].load(std::memory_order_relaxed); e; e = e->next) {
        std::atomic<const Entry*>& bucket = t->buckets[e->hash & t->mask];
        bucket.store(new Entry{e->key, e->value, e->hash, bucket.load(std::memory_order_relaxed)},
                     std::memory_order_relaxed);
      }
    }
    t->count = old->count;
    table_.store(t, std::memory_order_seq_cst);
    return old;
  }

  static void RetireTable(const Table* t) {
    rcu::Retire(const_cast<Table*>(t), [](void* p) { FreeTable(static_cast<const Table*>(p), true); });
  }

  static void FreeTable(const Table* t, bool with_entries) {
    if (with_entries) {
      for (size_t b = 0; b <= t->mask; ++b) {
        for (const Entry* e = t->buckets[b].load(std::memory_order_relaxed); e;) {
          const Entry* next = e->next;
          delete e;
          e = next;
        }
      }
    }
    delete t;
  }

  mutable std::mutex mu_;
  std::atomic<Table*> table_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace service::logic
