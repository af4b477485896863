/*
 * Checks how a Directory keeps one spool per gateway id and works across them. Get opens a spool
 * or returns the one already open, All also brings in files that are only on disk, and listing,
 * replay and deletion pick spools by gateway id or name. Letters of two spools are interleaved in
 * time, so that a page can cross from one to the other.
 */
#include "service/spool/directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

namespace service::spool {
namespace {

namespace fs = std::filesystem;

using DirectoryTest = SpoolTest;

// Buries one payload with the given sent body in the spool.
void BuryOne(Spool& s, const std::string& body, long status) {
  // A failed ASSERT_ returns only from this helper, and the caller goes on. Reading from 0 lists
  // the queue in order, so back() is the payload appended here.
  ASSERT_FALSE(s.Append("node", "stored", false));
  auto items = s.ReadAfter(0, 1000, 1 << 20);
  ASSERT_TRUE(items.ok());
  ASSERT_FALSE(s.Bury(items->back().seq, status, "", body));
}

std::vector<std::string> Bodies(const std::vector<DeadLetter>& letters) {
  std::vector<std::string> out;
  for (const auto& l : letters) out.push_back(l.gatewayId + ":" + l.body);
  return out;
}

TEST_F(DirectoryTest, DeadLettersOverSpoolsFilterByIdOrNameInTimeOrder) {
  Directory spools(Opts());
  auto a = Must(spools.Get("gw-a", "Alpha"));
  auto b = Must(spools.Get("gw-b", "Beta"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Must(spools.Get("gw-a", "Alpha")), a) << "opened once, shared";
  // Interleaved in time: a1 b1 a2 b2 b3.
  for (const auto& [s, body] : std::vector<std::pair<Spool*, std::string>>{
           {a.get(), "a1"}, {b.get(), "b1"}, {a.get(), "a2"}, {b.get(), "b2"}, {b.get(), "b3"}}) {
    // A second between burials gives each letter a time of its own to sort by.
    now += 1000;
    BuryOne(*s, body, 400);
  }
  struct Case {
    std::string gateway;
    size_t limit, offset;
    std::vector<std::string> want;
    size_t total;
  };
  // The total counts the letters that match the gateway, before limit and offset: with gw-b, limit
  // 1 and offset 1 the page holds b2 alone and the total is 3. An offset past the end gives an
  // empty page and the same total.
  for (const auto& c : std::vector<Case>{
           {"", 10, 0, {"gw-a:a1", "gw-b:b1", "gw-a:a2", "gw-b:b2", "gw-b:b3"}, 5},
           {"", 2, 1, {"gw-b:b1", "gw-a:a2"}, 5},
           {"", 2, 4, {"gw-b:b3"}, 5},
           {"", 2, 9, {}, 5},
           {"Alpha", 10, 0, {"gw-a:a1", "gw-a:a2"}, 2},
           {"gw-b", 1, 1, {"gw-b:b2"}, 3},
           {"nobody", 10, 0, {}, 0},
       }) {
    auto page = spools.DeadLetters(c.gateway, c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(Bodies(page->first), c.want) << c.gateway << " " << c.limit << "/" << c.offset;
    EXPECT_EQ(page->second, c.total) << c.gateway;
  }

  auto moved = spools.Replay("Beta");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 3u);
  EXPECT_EQ(b->DeadLetterCount(), 0u);
  EXPECT_EQ(a->DeadLetterCount(), 2u);
  auto deleted = spools.DeleteDeadLetters("gw-a");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(spools.DeadLetters("", 10, 0)->second, 0u);
}

TEST_F(DirectoryTest, AllOpensFilesOfGatewaysNoLongerConfigured) {
  {
    // The block ends before the second Directory starts, so what that one knows of the gone
    // gateway comes from the file.
    Directory earlier(Opts());
    auto gone = Must(earlier.Get("gone/1", "Old line"));
    ASSERT_TRUE(gone);
    BuryOne(*gone, "kept", 500);
    ASSERT_TRUE(Must(earlier.Get("live", "Live")));
  }
  Directory spools(Opts());
  ASSERT_TRUE(Must(spools.Get("live", "Live")));
  const auto all = spools.All();
  ASSERT_EQ(all.size(), 2u);
  auto page = spools.DeadLetters("Old line", 10, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->first.size(), 1u);
  EXPECT_EQ(page->first[0].gatewayId, "gone/1");
  EXPECT_EQ(page->first[0].body, "kept");
  // The gateway comes back under a new name: the same file, the name updated.
  auto back = Must(spools.Get("gone/1", "New line"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeadLetterCount(), 1u);
  EXPECT_EQ(spools.DeadLetters("New line", 10, 0)->second, 1u);
}

TEST_F(DirectoryTest, RemoveStaleDeletesOnlyOldFilesOfGoneGateways) {
  Directory spools(Opts(int64_t{1} << 30, 3600));
  for (const char* id : {"live", "gone-old", "gone-new"}) ASSERT_TRUE(Must(spools.Get(id, "")));
  for (const auto& s : spools.All()) ASSERT_FALSE(s->Append("n", "x", false));
  // This handle outlives the removal, so the last check can append to a spool whose files are
  // gone.
  auto gone = Must(spools.Get("gone-old", ""));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Writes set new file times, so this comes after the appends. live gets the same old times,
  // which shows that being in the list is what keeps it.
  for (const char* id : {"live", "gone-old"})
    for (const char* suffix : {".db", ".db-wal"}) {
      std::error_code ec;
      fs::last_write_time(dir / (std::string(id) + suffix), old, ec);
    }
  // File times come from the system clock, while the fixture's clock stands at a fixed moment;
  // without this step the ages would not compare.
  now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
  spools.RemoveStale({"live"});
  EXPECT_TRUE(fs::exists(dir / "live.db"));
  EXPECT_TRUE(fs::exists(dir / "gone-new.db"));
  EXPECT_FALSE(fs::exists(dir / "gone-old.db"));
  EXPECT_FALSE(fs::exists(dir / "gone-old.db-wal"));
  EXPECT_EQ(spools.All().size(), 2u);
  EXPECT_TRUE(gone->Append("n", "x", false)) << "a removed spool is closed";
}

TEST_F(DirectoryTest, AnUnwritableDirectoryIsAnErrorValue) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  Options o = Opts();
  // A directory cannot be created below a regular file, whatever rights the user has.
  o.dir = (dir / "file" / "spool").string();
  Directory spools(o);
  auto s = spools.Get("gw", "");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("create directory"), std::string::npos) << s.error().text();
  EXPECT_TRUE(spools.All().empty());
  auto page = spools.DeadLetters("", 10, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->second, 0u);
}

}  // namespace
}  // namespace service::spool
