/*
 * Exercises a durable payload queue kept in a SQLite file of its own for each gateway id: order,
 * read budgets, size and age limits, damaged files, locking and failed writes. The tests drive it
 * through open, append, read, remove and expire, then compare the items read back with the depth
 * figures and the drop count. The fixture's `now` serves as the clock, so a test moves time by
 * assigning to it, and log output is read back as text. An Error converts to true when a call
 * failed, hence ASSERT_FALSE around calls that must succeed. A spool has to be released before its
 * file is opened again, because by default an open one holds a lock on it.
 */
#include "service/spool/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <vector>

#include "fixture.h"
#include "service/spool/file_name.h"

namespace service::spool {
namespace {

namespace fs = std::filesystem;

// Reduces items to their sequence numbers so that a whole read can be compared with an expected
// list in one check.
std::vector<int64_t> Seqs(const std::vector<Item>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.seq);
  return out;
}

// Starts below the first seq and takes at most 1000 items and 1 GiB, so a longer queue needs
// repeated calls with removals in between. A failed read is recorded as a test failure and yields
// an empty vector, which lets the caller go on.
std::vector<Item> ReadAll(Spool& s) {
  auto r = s.ReadAfter(0, 1000, size_t{1} << 30);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<Item>{};
}

TEST_F(SpoolTest, QueueKeepsItsOrderAcrossReopen) {
  auto s = Must(Spool::Open(Opts(), "gw-1", "Plant 7"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path(), (dir / "gw-1.db").string());
  // The bodies cover JSON, rendered text, raw bytes and nothing at all. The explicit length 5
  // keeps the leading NUL from ending the string early.
  const std::vector<std::tuple<std::string, std::string, bool>> in = {
      {"n1", "{\"a\":1}", false}, {"n2", "b2", true}, {"n1", std::string("\0bin\xff", 5), false}, {"n3", "", true}};
  for (const auto& [node, body, rendered] : in) {
    // Each payload gets a stamp 10 ms after the one before, so the first is received at
    // 1'700'000'000'010 and the order can be checked by time as well as by seq.
    now += 10;
    ASSERT_FALSE(s->Append(node, body, rendered));
  }
  auto items = ReadAll(*s);
  ASSERT_EQ(items.size(), 4u);
  ASSERT_FALSE(s->Remove(items[1].seq));
  ASSERT_FALSE(s->Remove(items[1].seq)) << "already gone is no error";
  s.reset();

  // The empty name passed here must not overwrite the one stored by the first open.
  s = Must(Spool::Open(Opts(), "gw-1", ""));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gatewayName(), "Plant 7") << "the name kept in the file";
  const Depth d = s->depth();
  EXPECT_EQ(d.payloads, 3u);
  // 7 bytes for the JSON body and 5 for the binary one. The empty body adds nothing, and the 2
  // bytes of the removed "b2" are no longer counted.
  EXPECT_EQ(d.bytes, 7u + 5u);
  EXPECT_EQ(d.oldestMs, 1'700'000'000'010);
  auto again = ReadAll(*s);
  ASSERT_EQ(again.size(), 3u);
  // i walks the appended payloads and j the survivors, so j falls one behind once the removed
  // index 1 is skipped.
  for (size_t i = 0, j = 0; i < in.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(again[j].seq, items[i].seq);
    EXPECT_EQ(again[j].node, std::get<0>(in[i]));
    EXPECT_EQ(again[j].body, std::get<1>(in[i]));
    EXPECT_EQ(again[j].rendered, std::get<2>(in[i]));
    EXPECT_EQ(again[j].receivedMs, 1'700'000'000'000 + 10 * int64_t(i + 1));
    ++j;
  }

  // Emptied, the queue still never hands out a seq twice: a reader's cursor stays valid.
  const int64_t last = again.back().seq;
  for (const auto& i : again) ASSERT_FALSE(s->Remove(i.seq));
  EXPECT_EQ(s->depth().payloads, 0u);
  EXPECT_EQ(s->depth().bytes, 0u);
  // An empty queue has no oldest payload and reports 0 instead of a stale time.
  EXPECT_EQ(s->depth().oldestMs, 0);
  s.reset();
  s = Must(Spool::Open(Opts(), "gw-1", "Plant 7"));
  ASSERT_FALSE(s->Append("n9", "x", false));
  auto fresh = ReadAll(*s);
  ASSERT_EQ(fresh.size(), 1u);
  // A plain SQLite rowid may start over at 1 once its table is empty. That would hide new payloads
  // from a reader whose cursor still holds the old, higher seq.
  EXPECT_GT(fresh[0].seq, last);
}

TEST_F(SpoolTest, ReadAfterKeepsToItsCountAndByteBudget) {
  auto s = Must(Spool::Open(Opts(), "gw", ""));
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(s->Append("n", std::string(10, char('a' + i)), false));
  const auto seq = Seqs(ReadAll(*s));
  ASSERT_EQ(seq.size(), 5u);
  // `after` is exclusive, `n` caps the count and `bytes` caps the sum of the body sizes. With
  // 10-byte bodies a budget of 25 admits two, since a third would make 30. A budget of 1 still
  // yields one item, or a reader with a budget smaller than the next body would never get past it.
  struct Case {
    int64_t after;
    size_t n, bytes;
    std::vector<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {0, 2, 1000, {seq[0], seq[1]}},
           {seq[1], 100, 1000, {seq[2], seq[3], seq[4]}},
           {0, 100, 25, {seq[0], seq[1]}},  // a third body would pass the budget
           {0, 100, 20, {seq[0], seq[1]}},  // exactly at the budget
           {0, 100, 1, {seq[0]}},           // at least one
           {seq[4], 100, 1000, {}},
           {0, 0, 1000, {}},
       }) {
    auto r = s->ReadAfter(c.after, c.n, c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(Seqs(*r), c.want) << "after " << c.after << " n " << c.n << " bytes " << c.bytes;
  }
}

TEST_F(SpoolTest, ByteLimitDropsTheOldestAndCountsThem) {
  auto s = Must(Spool::Open(Opts(100), "gw", "G"));
  ASSERT_TRUE(s);
  // Three bodies of 30 make 90, which stays under the limit of 100, so nothing is dropped yet.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(s->Append("n", std::string(30, char('a' + i)), false));
  EXPECT_EQ(s->Dropped(), 0u);
  now += 1000;
  ASSERT_FALSE(s->Append("n", std::string(30, 'd'), false));  // 120 > 100: the oldest goes
  EXPECT_EQ(s->Dropped(), 1u);
  EXPECT_EQ(s->depth().payloads, 3u);
  EXPECT_EQ(s->depth().bytes, 90u);
  // 90 + 60 is 150. Dropping 'b' leaves 120 and dropping 'c' leaves 90, so 'd' and 'e' remain.
  ASSERT_FALSE(s->Append("n", std::string(60, 'e'), false));  // needs two to go
  EXPECT_EQ(s->Dropped(), 3u);
  auto items = ReadAll(*s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].body, std::string(30, 'd'));
  EXPECT_EQ(items[1].body, std::string(60, 'e'));
  EXPECT_EQ(s->depth().oldestMs, items[0].receivedMs);

  // One payload over the whole limit is refused; nothing else is touched.
  EXPECT_TRUE(s->Append("n", std::string(101, 'x'), false));
  EXPECT_EQ(ReadAll(*s).size(), 2u);
  EXPECT_EQ(s->Dropped(), 3u);

  // A single warn line for the drops within a minute.
  std::string log = Log();
  EXPECT_NE(log.find("level=warning"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped 1 payloads"), std::string::npos) << log;
  // The two drops of the second overflow fall into the same minute as the first report, so they
  // are counted but not logged yet.
  EXPECT_EQ(log.find("dropped 2 payloads"), std::string::npos) << log;
  // Once the minute is over, the next housekeeping reports the rest.
  now += 61'000;
  // Expire also writes the report that was held back, here for the 2 drops since the first line.
  s->Expire();
  EXPECT_NE(Log().find("dropped 2 payloads"), std::string::npos);

  // A lower limit applies when the file is opened again.
  s.reset();
  s = Must(Spool::Open(Opts(60), "gw", "G"));
  // 'd' and 'e' make 90 against the new limit of 60, so opening drops 'd' and keeps exactly 60.
  // The count stood at 3 before and starts afresh with the new object.
  EXPECT_EQ(s->Dropped(), 1u);
  EXPECT_EQ(s->depth().payloads, 1u);
  EXPECT_EQ(s->depth().bytes, 60u);
}

TEST_F(SpoolTest, ABatchIsStoredWholeInOrderOrNotAtAll) {
  auto s = Must(Spool::Open(Opts(100), "gw", ""));
  ASSERT_TRUE(s);
  // 41 is one byte too many beside the batch: 41 + 30 + 30 = 101.
  ASSERT_FALSE(s->Append("n0", std::string(41, 'o'), false));
  const std::string b1(30, '1'), b2(30, '2');
  const std::vector<Spool::Payload> batch = {{"n1", b1, false}, {"n2", b2, true}};
  ASSERT_FALSE(s->Append(batch));  // 101 bytes: the older payload makes way
  auto items = ReadAll(*s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].node, "n1");
  EXPECT_EQ(items[1].body, b2);
  EXPECT_TRUE(items[1].rendered);
  EXPECT_EQ(s->Dropped(), 1u);
  EXPECT_EQ(s->depth().payloads, 2u);
  EXPECT_EQ(s->depth().bytes, 60u);

  const std::string big(50, 'b');
  // 50 + 50 + 1 = 101 is over the limit by itself, so dropping older payloads could not make room.
  // The refusal must come before anything is dropped, which the unchanged count of 1 confirms.
  EXPECT_TRUE(s->Append(std::vector<Spool::Payload>{{"n3", big, false}, {"n4", big, false}, {"n5", "x", false}}));
  EXPECT_EQ(ReadAll(*s).size(), 2u) << "nothing of a refused batch is stored";
  EXPECT_EQ(s->Dropped(), 1u);
}

TEST_F(SpoolTest, AgeLimitDropsPayloadsOlderThanMaxAge) {
  // The second argument is the age limit in seconds. The byte limit of 1 GiB keeps size drops out
  // of this test.
  auto s = Must(Spool::Open(Opts(int64_t{1} << 30, 10), "gw", ""));
  ASSERT_TRUE(s);
  const int64_t t0 = now;
  for (int64_t at : {0, 5'000, 9'000}) {
    now = t0 + at;
    ASSERT_FALSE(s->Append("n", "p" + std::to_string(at), false));
  }
  now = t0 + 9'999;
  EXPECT_EQ(s->Expire(), 0u);
  // The ages are now 12, 7 and 3 seconds, so only the first payload is past the limit of 10.
  now = t0 + 12'000;
  EXPECT_EQ(s->Expire(), 1u);
  EXPECT_EQ(s->depth().oldestMs, t0 + 5'000);
  // The two left are 25 and 21 seconds old and both go, which brings the total to 3.
  now = t0 + 30'000;
  EXPECT_EQ(s->Expire(), 2u);
  EXPECT_EQ(s->Dropped(), 3u);
  EXPECT_EQ(s->depth().payloads, 0u);
  EXPECT_EQ(s->depth().bytes, 0u);
  EXPECT_TRUE(ReadAll(*s).empty());
}

TEST_F(SpoolTest, AnEmptiedQueueGivesItsPagesBack) {
  auto s = Must(Spool::Open(Opts(), "gw", ""));
  ASSERT_TRUE(s);
  // About 2 MB of bodies. A final size below 100,000 bytes is possible only if freed pages leave
  // the file instead of staying on SQLite's free list.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(s->Append("n", std::string(1000, 'x'), false));
  // Copied while the spool is open, because s is gone by the time the size is measured.
  const std::string path = s->path();
  // A read returns at most 1000 items, so 2000 payloads take two rounds and a third, empty read
  // ends the loop.
  for (auto items = ReadAll(*s); !items.empty(); items = ReadAll(*s))
    for (const auto& it : items) ASSERT_FALSE(s->Remove(it.seq));
  s->Expire();
  s.reset();  // the last connection checkpoints the WAL into the file
  EXPECT_LT(fs::file_size(path), 100'000u);
}

// Writes a healthy spool with a few hundred payloads and returns its path.
std::string WriteSpool(const Options& o, const std::string& id) {
  auto s = Spool::Open(o, id, "");
  EXPECT_TRUE(s.ok());
  for (int i = 0; i < 300; ++i) EXPECT_FALSE((*s)->Append("n", std::string(500, 'x'), false));
  // Returning destroys the spool, so the file is closed and unlocked before the caller damages it.
  return (*s)->path();
}

TEST_F(SpoolTest, ADamagedFileIsSetAsideAndAFreshOneUsed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> damage;
  };
  const std::vector<Case> cases = {
      {"garbage",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(8192, '\x5a'); }},
      {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"another database",
       [](const std::string& p) {
         // Leaves an intact SQLite file whose table is also called queue. A check for corruption,
         // or for the table's name alone, would not tell it from a spool.
         fs::remove(p);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "CREATE TABLE queue(x); INSERT INTO queue VALUES (1);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so that no file set aside by the case before can
    // satisfy the check below.
    fs::remove_all(dir);
    const std::string path = WriteSpool(Opts(), "gw");
    c.damage(path);
    now = 1'700'000'123'456;
    auto s = Spool::Open(Opts(), "gw", "G");
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The suffix is the clock in whole seconds: 1'700'000'123'456 ms becomes 1700000123.
    const std::string aside = path + ".corrupt-1700000123";
    EXPECT_TRUE(fs::exists(aside));
    const std::string text = Log();
    EXPECT_NE(text.find("level=error"), std::string::npos);
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_EQ((*s)->depth().payloads, 0u);
    ASSERT_FALSE((*s)->Append("n", "fresh", false));
    ASSERT_EQ(ReadAll(**s).size(), 1u);
    EXPECT_EQ(ReadAll(**s)[0].body, "fresh");
    // Otherwise this case's error line would satisfy the log checks of the next one.
    ClearLog();
  }
}

TEST_F(SpoolTest, AnEditedPayloadOverTheLimitIsDroppedNotRead) {
  Options o = Opts(100);
  o.exclusiveLock = false;  // edited while open
  auto s = Must(Spool::Open(o, "gw", ""));
  ASSERT_TRUE(s);
  for (const char* body : {"first", "second"}) ASSERT_FALSE(s->Append("n", body, false));
  const auto items = ReadAll(*s);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(s->path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // Grows the first body from 5 to 1,000,000 bytes behind the spool's back, so its own
    // bookkeeping knows nothing of the change.
    const std::string sql = "UPDATE queue SET body = zeroblob(1000000) WHERE seq = " + std::to_string(items[0].seq);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The budget of 1 MiB (1,048,576) would admit the enlarged body, so its absence from the result
  // is due to the spool's limit of 100 and not to the read budget.
  auto r = s->ReadAfter(0, 10, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].body, "second");
  EXPECT_EQ(s->Dropped(), 1u);
  EXPECT_EQ(s->depth().payloads, 1u);
}

TEST_F(SpoolTest, AnUnusableDirectoryOrIdIsAnErrorValue) {
  fs::create_directories(dir);
  // A plain file stands where a directory is needed, first as the parent of the spool directory
  // and then as the directory itself.
  std::ofstream(dir / "file") << "x";
  Options under_file = Opts();
  under_file.dir = (dir / "file" / "spool").string();
  Options dir_is_file = Opts();
  dir_is_file.dir = (dir / "file").string();
  struct Case {
    std::string name;
    Options options;
    std::string id;
  };
  for (const auto& c : std::vector<Case>{{"under a file", under_file, "gw"},
                                          {"a file as directory", dir_is_file, "gw"},
                                          {"empty id", Opts(), ""}}) {
    auto s = Spool::Open(c.options, c.id, "");
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().text().find("spool"), std::string::npos) << s.error().text();
  }
  // A file whose name another id's escape yields is no accident to accept.
  auto s = Must(Spool::Open(Opts(), "gw", ""));
  ASSERT_TRUE(s);
  // Released first, or the lock would be the reason for the refusal instead of the owner.
  s.reset();
  Options o = Opts();
  // OpenFile takes the path as given, so the id "other" can be paired with the file made for "gw".
  auto other = Spool::OpenFile(o, (dir / FileName("gw")).string(), "other", "");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().text().find("belongs to gateway gw"), std::string::npos) << other.error().text();
}

TEST_F(SpoolTest, AFileInUseByAnotherConnectionIsRefusedNotSetAside) {
  // The temporary spool creates the file and is destroyed with this check, so the next open meets
  // an existing, unlocked file.
  ASSERT_TRUE(Must(Spool::Open(Opts(), "gw", "G")));
  auto s = Must(Spool::Open(Opts(), "gw", "G"));  // opened again without a write: still held
  ASSERT_TRUE(s);
  auto second = Spool::Open(Opts(), "gw", "G");
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("locked"), std::string::npos) << second.error().text();
  // A lock must not be mistaken for damage: moving the file away would take the queue from the
  // spool that still uses it.
  EXPECT_EQ(Log().find("damaged"), std::string::npos);
  ASSERT_FALSE(s->Append("n", "kept", false));
  EXPECT_EQ(ReadAll(*s).size(), 1u);
}

// A write the file system refuses (here: the file size limit, as a full disk
// would) is an error value; what was stored stays, and the spool works again
// once there is room.
TEST_F(SpoolTest, AFailedWriteIsAnErrorAndLosesNothingStored) {
  auto s = Must(Spool::Open(Opts(), "gw", ""));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Append("n", "before", false));
  const std::string big(64 << 10, 'x');
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges. 512 KiB
  // is far below the 64 * 64 KiB = 4 MiB the loop may append, so the limit is reached before the
  // loop runs out.
  small.rlim_cur = 512 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error failed;
  for (int i = 0; i < 64 && !failed; ++i) failed = s->Append("n", big, false);
  const Depth atFailure = s->depth();
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // limit on the whole test process.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(failed) << "the size limit never hit";
  EXPECT_NE(failed.text().find("append"), std::string::npos) << failed.text();

  auto items = ReadAll(*s);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].body, "before");
  EXPECT_EQ(items.size(), atFailure.payloads) << "the depth counts only what was stored";
  ASSERT_FALSE(s->Append("n", "after", false));
  EXPECT_EQ(ReadAll(*s).back().body, "after");
}

TEST_F(SpoolTest, AClosedSpoolFailsEveryCall) {
  auto s = Must(Spool::Open(Opts(), "gw", ""));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Append("n", "x", false));
  s->Close();
  EXPECT_TRUE(s->Append("n", "x", false));
  EXPECT_FALSE(s->ReadAfter(0, 1, 1).ok());
  EXPECT_TRUE(s->Remove(1));
  // Expire returns a count and no error, so a closed spool shows up as 0 dropped.
  EXPECT_EQ(s->Expire(), 0u);
}

}  // namespace
}  // namespace service::spool
