// The lock-free store: what one key's writes and reads promise, growth and
// clearing, and readers that copy values while writers replace, grow and
// clear the same store (run under the sanitizers, a value freed too early or
// a torn read shows here).
#include "service/logic/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace service::logic {
namespace {

// A value whose parts agree unless it was torn or freed under the reader.
struct Checked {
  std::string text;
  std::vector<int> items;
  // Make(3) gives "xxx" and {1, 2, 3}, so both the item count and the last item equal the text
  // length. The empty() test comes first because back() on an empty vector is undefined, and
  // Make(0) does produce that case.
  bool Consistent() const { return items.size() == text.size() && (items.empty() || items.back() == int(text.size())); }
};
std::shared_ptr<const Checked> Make(int n) {
  Checked c{std::string(static_cast<size_t>(n), 'x'), {}};
  for (int i = 1; i <= n; ++i) c.items.push_back(i);
  return std::make_shared<const Checked>(std::move(c));
}

TEST(Store, PutReplacesGetAndReadSeeTheLatestValue) {
  Store<std::string> store;
  EXPECT_EQ(store.Get("a"), nullptr);
  // FAIL() in the callback means an absent key has to return false without calling it at all.
  EXPECT_FALSE(store.Read("a", [](const std::string&) { FAIL(); }));
  store.Put("a", std::make_shared<const std::string>("1"));
  auto held = store.Get("a");
  store.Put("a", std::make_shared<const std::string>("2"));
  EXPECT_EQ(*held, "1") << "a reader's value never changes";
  std::string seen;
  EXPECT_TRUE(store.Read("a", [&](const std::string& v) { seen = v; }));
  EXPECT_EQ(seen, "2");
  EXPECT_EQ(store.Size(), 1u);
  store.Put("", std::make_shared<const std::string>("empty key"));
  EXPECT_EQ(*store.Get(""), "empty key");
}

TEST(Store, ManyKeysSurviveGrowthAndLaterPairsOfABatchWin) {
  Store<int> store;
  std::vector<std::pair<std::string, std::shared_ptr<const int>>> batch;
  for (int i = 0; i < 20000; ++i) batch.emplace_back("k" + std::to_string(i), std::make_shared<const int>(i));
  // The batch now has 20001 pairs but only 20000 distinct keys, so the size checked below also
  // shows that the repeated k7 replaced its first pair and did not add an entry.
  batch.emplace_back("k7", std::make_shared<const int>(-7));
  store.PutAll(std::move(batch));
  EXPECT_EQ(store.Size(), 20000u);
  for (int i = 0; i < 20000; ++i) {
    auto v = store.Get("k" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i == 7 ? -7 : i);
  }
  // Replacing keys in the middle of chains keeps every other key.
  for (int i = 0; i < 20000; i += 3) store.Put("k" + std::to_string(i), std::make_shared<const int>(-i));
  // Three cases meet here: k9 was replaced and gives -9, k7 is no multiple of 3 and keeps -7 from
  // the batch, and k8 still has its first value 8.
  for (int i = 0; i < 20000; ++i) EXPECT_EQ(*store.Get("k" + std::to_string(i)), i % 3 == 0 ? -i : (i == 7 ? -7 : i));
}

TEST(Store, ABatchAddsAndReplacesKeysAndKeepsEveryOtherOne) {
  Store<std::string> store;
  for (const char* k : {"a", "b", "c"}) store.Put(k, std::make_shared<const std::string>(std::string(k) + "0"));
  auto held = store.Get("b");
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> batch;
  batch.emplace_back("b", std::make_shared<const std::string>("b1"));
  batch.emplace_back("d", std::make_shared<const std::string>("d1"));
  store.PutAll(std::move(batch));
  // An empty batch has to leave the store as it was; the four keys and the size checked below
  // would show a loss.
  store.PutAll({});
  // Visit returns the result of whichever callable ran, so both return a std::string: a copy of
  // the value, or the marker for a missing key.
  auto value = [&](std::string_view k) {
    return store.Visit(k, [](const std::string& v) { return v; }, [] { return std::string("absent"); });
  };
  EXPECT_EQ(value("a"), "a0");
  EXPECT_EQ(value("b"), "b1");
  EXPECT_EQ(value("c"), "c0");
  EXPECT_EQ(value("d"), "d1");
  EXPECT_EQ(value("e"), "absent");
  EXPECT_EQ(store.Size(), 4u);
  EXPECT_EQ(*held, "b0") << "a reader's value never changes";
}

TEST(Store, ClearEmptiesAtOnceAndRefusesValuesComputedBeforeIt) {
  Store<int> store;
  const uint64_t before = store.Generation();
  EXPECT_TRUE(store.PutIfAbsent("a", std::make_shared<const int>(1), before));
  // The generation is still current here, so the refusal comes from the key being present.
  EXPECT_FALSE(store.PutIfAbsent("a", std::make_shared<const int>(2), before));
  EXPECT_EQ(*store.Get("a"), 1);
  store.Clear();
  EXPECT_EQ(store.Get("a"), nullptr);
  EXPECT_EQ(store.Size(), 0u);
  // The key is gone by now, so only the old generation can cause this refusal. It stands for a
  // value computed from data read before the clear.
  EXPECT_FALSE(store.PutIfAbsent("a", std::make_shared<const int>(3), before)) << "read before the clear";
  EXPECT_EQ(store.Get("a"), nullptr);
  EXPECT_TRUE(store.PutIfAbsent("a", std::make_shared<const int>(4), store.Generation()));
  EXPECT_EQ(*store.Get("a"), 4);
}

TEST(Store, ReadersNeverSeeATornOrFreedValueWhileWritersReplaceGrowAndClear) {
  Store<Checked> store;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0};
  // Declared after the store and the atomics, so the threads are joined before anything they refer
  // to is destroyed.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // 7 and 500 share no factor, so 500 passes touch each of the 500 keys once; r shifts the
        // second reader by one key.
        const std::string key = "k" + std::to_string((n * 7 + r) % 500);
        store.Read(key, [&](const Checked& c) {
          Checked copy = c;
          if (!copy.Consistent()) bad.fetch_add(1);
        });
        // This covers the other way of reading: the value is checked through a pointer held after
        // Get returned, while writers may already have replaced it.
        if (auto held = store.Get(key); held && !held->Consistent()) bad.fetch_add(1);
        ++n;
      }
      reads.fetch_add(n);
    });
  }
  {
    std::jthread single([&] {  // one key at a time, also into keys just cleared
      // The length changes between writes of one key: k0 gets Make(0) at i = 0 and Make(6) at i =
      // 500, so mixed parts of two values would disagree.
      for (int i = 0; i < 4000; ++i) store.Put("k" + std::to_string(i % 500), Make(i % 13));
    });
    std::jthread memo([&] {
      // Keys k500 to k699 are written by this thread alone; the lower ones compete with both other
      // writers. The result is ignored, since a present key or a clear in between may rightly
      // refuse the value.
      for (int i = 0; i < 4000; ++i) store.PutIfAbsent("k" + std::to_string(i % 700), Make(i % 5), store.Generation());
    });
    for (int round = 0; round < 20; ++round) {
      std::vector<std::pair<std::string, std::shared_ptr<const Checked>>> batch;
      for (int i = 0; i < 500; ++i) batch.emplace_back("k" + std::to_string(i), Make((i + round) % 17));
      store.PutAll(std::move(batch));
      // Clears after rounds 4, 9, 14 and 19, while the two writer threads may still be running.
      // Those are joined at the end of this block, before the readers are told to stop.
      if (round % 5 == 4) store.Clear();
    }
  }
  stop = true;
  // Destroying the jthreads joins them, which would never end had stop not been set first. Each
  // reader adds its count to reads on its way out, so the total is complete only after this.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // Without this, zero bad values could also mean that the readers never ran.
  EXPECT_GT(reads.load(), 0);
  rcu::Synchronize();
  EXPECT_EQ(rcu::PendingRetired(), 0u) << "everything replaced is freed once no reader holds it";
}

TEST(Rcu, SynchronizeWaitsForASectionBegunBeforeIt) {
  std::atomic<bool> inside{false}, release{false}, synchronized{false};
  std::jthread reader([&] {
    rcu::ReadGuard guard;
    rcu::ReadGuard nested;  // sections nest
    // Set only after both guards exist, so the writer started below is sure to meet an open
    // section.
    inside = true;
    while (!release) std::this_thread::yield();
  });
  while (!inside) std::this_thread::yield();
  std::jthread writer([&] {
    rcu::Synchronize();
    synchronized = true;
  });
  // The pause gives a Synchronize that fails to wait the time to return. A slow machine cannot
  // break the check, because a writer that has not started yet also leaves the flag false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(synchronized.load());
  release = true;
  // Release has to come before this join: the reader leaves its loop, drops both guards, and only
  // then can the writer finish.
  writer.join();
  EXPECT_TRUE(synchronized.load());
}

}  // namespace
}  // namespace service::logic
