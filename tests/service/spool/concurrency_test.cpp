#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "service/spool/spool.h"

namespace service::spool {
namespace {

// The bus thread appends while a sender reads, removes and buries, and a
// status reader looks at the depth: every payload comes out once, in order.
TEST_F(SpoolTest, AppendsRaceReadsAndRemovesWithoutLossOrReorder) {
  auto s = Must(Spool::Open(Opts(), "gw", ""));
  ASSERT_TRUE(s);
  constexpr int kCount = 2000;
  std::atomic<bool> done{false};
  std::thread bus([&] {
    for (int i = 0; i < kCount; ++i) EXPECT_FALSE(s->Append("n" + std::to_string(i % 7), std::to_string(i), false));
  });
  std::thread status([&] {
    while (!done) {
      const Depth d = s->depth();
      EXPECT_LE(d.payloads, uint64_t(kCount));
      s->Expire();
      std::this_thread::yield();
    }
  });
  std::vector<int> seen;
  int64_t cursor = 0;
  while (seen.size() < size_t(kCount)) {
    auto items = s->ReadAfter(cursor, 64, 1 << 16);
    ASSERT_TRUE(items.ok()) << items.error().text();
    for (const auto& it : *items) {
      cursor = it.seq;
      seen.push_back(std::stoi(it.body));
      if (seen.back() % 100 == 0)
        ASSERT_FALSE(s->Bury(it.seq, 400, "no", it.body));
      else
        ASSERT_FALSE(s->Remove(it.seq));
    }
    if (items->empty()) std::this_thread::yield();
  }
  bus.join();
  done = true;
  status.join();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[size_t(i)], i);
  EXPECT_EQ(s->depth().payloads, 0u);
  EXPECT_EQ(s->depth().bytes, 0u);
  EXPECT_EQ(s->DeadLetterCount(), uint64_t(kCount / 100));
}

}  // namespace
}  // namespace service::spool
