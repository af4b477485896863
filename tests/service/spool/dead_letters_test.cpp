/*
 * Takes payloads through the dead letter side of a spool: append, read to learn the sequence
 * number, bury, then list, replay or delete. Bury takes a payload out of the queue and stores the
 * body that was sent, which may differ from the queued one; Replay puts that body at the queue's
 * tail. Queue and dead letters have separate counts and byte budgets, so the tests check both
 * sides. Reopening a spool shows what its file keeps.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fixture.h"
#include "service/spool/spool.h"

namespace service::spool {
namespace {

std::vector<std::string> Bodies(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.body);
  return out;
}

TEST_F(SpoolTest, DeadLettersAreBuriedListedReplayedAndDeleted) {
  auto s = Must(Spool::Open(Opts(), "gw-1", "Plant 7"));
  ASSERT_TRUE(s);
  for (const char* body : {"p1", "p2", "p3", "p4"}) ASSERT_FALSE(s->Append(std::string("node-") + body, body, false));
  auto items = *s->ReadAfter(0, 10, 1 << 20);
  ASSERT_EQ(items.size(), 4u);

  // A reply cut to 512 bytes, never inside a character ("é" is 2 bytes and would straddle the cut).
  const std::string reply = std::string(511, 'r') + "é" + std::string(100, 'r');
  const int64_t t0 = now;
  ASSERT_FALSE(s->Bury(items[0].seq, 400, reply, "sent-p1"));
  // Moving the clock gives each letter its own burial time; the first must report t0.
  now += 1000;
  ASSERT_FALSE(s->Bury(items[2].seq, 0, "connection refused", "sent-p3"));
  now += 1000;
  ASSERT_FALSE(s->Bury(items[3].seq, 422, "", "sent-p4"));
  ASSERT_FALSE(s->Bury(items[3].seq, 422, "", "again")) << "already gone is no error";
  EXPECT_EQ(s->DeadLetterCount(), 3u);
  EXPECT_EQ(s->depth().payloads, 1u);
  EXPECT_EQ(s->depth().oldestMs, items[1].receivedMs);

  // Counts and contents survive reopening.
  s.reset();
  s = Must(Spool::Open(Opts(), "gw-1", "Plant 7"));
  EXPECT_EQ(s->DeadLetterCount(), 3u);
  auto all = s->DeadLetters(10, 0);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  const DeadLetter& d = (*all)[0];
  EXPECT_EQ(d.gatewayId, "gw-1");
  EXPECT_EQ(d.gatewayName, "Plant 7");
  EXPECT_EQ(d.node, "node-p1");
  EXPECT_EQ(d.timeMs, t0);
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(d.reply, std::string(511, 'r'));
  EXPECT_EQ(d.body, "sent-p1");
  EXPECT_EQ((*all)[1].status, 0);
  EXPECT_EQ((*all)[1].reply, "connection refused");

  struct Page {
    size_t limit, offset, maxBody;
    std::vector<std::string> bodies;
  };
  // Three letters are stored, so offset 2 leaves a page of one and offset 3 an empty page, not an
  // error. A maxBody of 4 cuts sent-p3 to sent, while bodyBytes still gives the full 7.
  for (const auto& p : std::vector<Page>{{2, 0, 100, {"sent-p1", "sent-p3"}},
                                         {2, 2, 100, {"sent-p4"}},
                                         {5, 3, 100, {}},
                                         {1, 1, 4, {"sent"}}}) {
    auto page = s->DeadLetters(p.limit, p.offset, p.maxBody);
    ASSERT_TRUE(page.ok());
    std::vector<std::string> bodies;
    for (const auto& l : *page) {
      bodies.push_back(l.body);
      EXPECT_EQ(l.bodyBytes, 7u);
    }
    EXPECT_EQ(bodies, p.bodies) << p.limit << "/" << p.offset;
  }

  // Replay: back to the tail in their order, as sent, rendered.
  auto moved = s->Replay();
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 3u);
  EXPECT_EQ(s->DeadLetterCount(), 0u);
  // p2 stayed in the queue and comes first, though it was appended after p1: replayed letters get
  // places behind it.
  items = *s->ReadAfter(0, 10, 1 << 20);
  EXPECT_EQ(Bodies(items), (std::vector<std::string>{"p2", "sent-p1", "sent-p3", "sent-p4"}));
  EXPECT_EQ(items[1].node, "node-p1");
  EXPECT_TRUE(items[1].rendered);
  EXPECT_EQ(s->depth().payloads, 4u);
  // p2 has 2 bytes and each replayed body 7, so 23 in all: the size as sent counts, not the one
  // first queued.
  EXPECT_EQ(s->depth().bytes, 2u + 3 * 7u);

  ASSERT_FALSE(s->Bury(items[0].seq, 404, "", "p2"));
  auto deleted = s->DeleteDeadLetters();
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1u);
  EXPECT_EQ(s->DeadLetterCount(), 0u);
  EXPECT_TRUE(s->DeadLetters(10, 0)->empty());
  EXPECT_EQ(*s->Replay(), 0u);
}

TEST_F(SpoolTest, AReplayedBodyKeepsWhetherItWasRendered) {
  // A file from before dead letters kept the flag: its letters were rendered.
  {
    auto s = Must(Spool::Open(Opts(), "gw", ""));
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Append("n", "old", false));
    // The byte limit of 1 is below the size of the body; the test relies on getting the first item
    // even so.
    ASSERT_FALSE(s->Bury(s->ReadAfter(0, 1, 1)->front().seq, 400, "", "old as sent"));
    // The path is copied first, as the spool is let go before SQLite changes its file directly.
    const std::string path = s->path();
    s.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE dead DROP COLUMN rendered", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto s = Must(Spool::Open(Opts(), "gw", ""));
  ASSERT_TRUE(s);
  // A missing column has to pass as an older layout, not as damage to the file.
  EXPECT_EQ(Log().find("damaged"), std::string::npos);
  ASSERT_FALSE(s->Append("n", "raw", false));
  const auto raw = s->ReadAfter(0, 1, 1)->front();
  ASSERT_FALSE(s->Bury(raw.seq, 0, "template failed", raw.body, /*rendered=*/false));
  ASSERT_EQ(*s->Replay(), 2u);
  const auto items = *s->ReadAfter(0, 10, 1 << 20);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].body, "old as sent");
  EXPECT_TRUE(items[0].rendered);
  EXPECT_EQ(items[1].body, "raw");
  EXPECT_FALSE(items[1].rendered);
}

TEST_F(SpoolTest, DeadLettersKeepTheirOwnByteBudget) {
  auto s = Must(Spool::Open(Opts(50), "gw", ""));
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(s->Append("n", std::string(20, 'q'), false));
    // The queue is empty at the start of each round, so back() is the payload just appended.
    const auto items = *s->ReadAfter(0, 10, 1 << 20);
    ASSERT_FALSE(s->Bury(items.back().seq, 400, "", std::string(20, char('a' + i))));
  }
  EXPECT_EQ(s->depth().payloads, 0u);
  // 60 bytes of dead letters > 50: the oldest made way, and the queue's budget is untouched.
  auto letters = *s->DeadLetters(10, 0);
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].body, std::string(20, 'b'));
  EXPECT_EQ(s->DeadLetterCount(), 2u);
  EXPECT_EQ(s->Dropped(), 1u);
  // 40 bytes queued beside 40 bytes of letters exceed 50 together, yet nothing more is dropped.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(s->Append("n", std::string(20, 'q'), false));
  EXPECT_EQ(s->Dropped(), 1u);
}

}  // namespace
}  // namespace service::spool
