/*
 * Stores one gateway's payloads in an SQLite file with a queue, a dead and a meta table. OpenFile
 * builds the object and Setup checks the file, creates the tables, prepares the statements and
 * loads the counters; then Append adds at the tail, ReadAfter reads from a cursor, and Remove,
 * Bury and Expire take payloads out. Depth, dead letter totals and the queue head are mirrored in
 * memory, so code that changes rows must adjust them too. Public calls on an open spool take mu_;
 * helpers such as MakeRoom and RefreshHead do not lock.
 */
#include "service/spool/spool.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "service/logger/logger.h"
#include "service/spool/file_name.h"
#include "service/spool/sqlite.h"

namespace service::spool {
namespace {

namespace fs = std::filesystem;
using sqlite::Failure;
using sqlite::Stmt;
using sqlite::Use;

constexpr int64_t kNodeLimit = 4096;        // characters of a node id read back
constexpr size_t kExpireBatch = 10'000;     // payloads one Expire call drops at most
constexpr int64_t kWarnEveryMs = 60'000;    // drop warnings per gateway
constexpr int64_t kVacuumPages = 64;        // free pages worth giving back
constexpr int kBusyTimeoutMs = 1'000;       // an operator's sqlite3 shell may hold a lock briefly
constexpr int64_t kWalLimit = 16 << 20;     // bytes the WAL is cut back to after a checkpoint
constexpr std::string_view kSchemaVersion = "1";

// The primary result codes that mean the file itself is damaged or no
// database; other failures (permissions, a full disk, a lock) leave it alone.
bool Damaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

std::string CutUtf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[n] is the first byte left out; if it is a continuation byte, the cut falls inside a
  // character. With limit 10 and a three-byte character at bytes 9 to 11, n moves from 10 to 9 and
  // the character is left out whole. UTF-8 has at most three continuation bytes per character, so
  // three steps are enough.
  size_t n = limit;
  // Back off continuation bytes so a multi-byte character is not split.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
  return std::string(s.substr(0, n));
}

}  // namespace

// Prepared once by PrepareAll and reused while the connection lives. They belong to db_, so
// wherever both are reset, st_ goes first.
struct Spool::Statements {
  Stmt begin, commit, rollback;
  Stmt insert, readAfter, remove, head, headRun, deleteUpTo;
  Stmt bury, insertDead, deadRun, deleteDeadUpTo, deadList, deadKeys, deadById, deadTotals;
  Stmt replayInsert, deleteAllDead;
  Stmt metaGet, metaSet, freelist, vacuum;
};

namespace {

// Prepares every kept statement; a failure here on a file whose tables
// exist means the file is not a spool of this layout.
Failure PrepareAll(sqlite::Db& db, Spool::Statements& st);

}  // namespace

Spool::Spool(Options options, std::string path) : options_(std::move(options)), path_(std::move(path)) {}

Spool::~Spool() { Close(); }

void Spool::Close() {
  // Can run more than once, as the destructor calls it too. Callers still sharing the object then
  // meet a null db_: methods that need the file return a "closed" error, Expire returns 0, and the
  // in-memory counters stay readable.
  std::lock_guard lock(mu_);
  st_.reset();  // statements before their connection
  db_.reset();
}

int64_t Spool::Now() const {
  // A clock given in the options replaces the system clock for arrival times, expiry and the
  // warning interval alike.
  if (options_.nowMs) return options_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::shared_ptr<Spool>> Spool::Open(const Options& options, std::string_view gatewayId,
                                           std::string_view gatewayName) {
  if (gatewayId.empty()) return Error("spool: empty gateway id");
  return OpenFile(options, (fs::path(options.dir) / FileName(gatewayId)).string(), gatewayId, gatewayName);
}

Result<std::shared_ptr<Spool>> Spool::OpenFile(const Options& options, const std::string& path,
                                               std::string_view gatewayId, std::string_view gatewayName) {
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    // A directory that exists already is not an error here.
    fs::create_directories(dir, ec);
    if (ec) return Error("spool: create directory " + dir.string() + ": " + ec.message());
  }
  // Handed out only once Setup has succeeded; on an error the object is destroyed on return, which
  // closes whatever was opened.
  std::shared_ptr<Spool> s(new Spool(options, path));
  if (auto e = s->Setup(gatewayId, gatewayName)) return e;
  return s;
}

namespace {

Failure PrepareAll(sqlite::Db& db, Spool::Statements& st) {
  struct Entry {
    Stmt* stmt;
    std::string_view sql;
  };
  // The methods below bind parameters and read columns by position, so a change to a column list
  // here needs the matching Int, Bytes or Bind index changed there. BEGIN IMMEDIATE takes the
  // write lock at the start, so a transaction does not read first and then fail to become a
  // writer.
  const Entry entries[] = {
      {&st.begin, "BEGIN IMMEDIATE"},
      {&st.commit, "COMMIT"},
      {&st.rollback, "ROLLBACK"},
      {&st.insert, "INSERT INTO queue(node, body, rendered, received_ms) VALUES (?1, ?2, ?3, ?4)"},
      // The body is read only when it is within the bound; length() of a blob
      // does not load it.
      {&st.readAfter,
       "SELECT seq, substr(node, 1, 4096), CASE WHEN length(body) <= ?3 THEN body END, rendered, received_ms, "
       "length(body) FROM queue WHERE seq > ?1 ORDER BY seq LIMIT ?2"},
      {&st.remove, "DELETE FROM queue WHERE seq = ?1 RETURNING length(body)"},
      {&st.head, "SELECT seq, received_ms FROM queue ORDER BY seq LIMIT 1"},
      {&st.headRun, "SELECT seq, length(body), received_ms FROM queue ORDER BY seq LIMIT ?1"},
      {&st.deleteUpTo, "DELETE FROM queue WHERE seq <= ?1"},
      {&st.bury, "DELETE FROM queue WHERE seq = ?1 RETURNING substr(node, 1, 4096), length(body)"},
      {&st.insertDead,
       "INSERT INTO dead(gateway_id, gateway_name, node, time_ms, status, reply, body, rendered) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&st.deadRun, "SELECT id, length(body) FROM dead ORDER BY id"},
      {&st.deleteDeadUpTo, "DELETE FROM dead WHERE id <= ?1"},
      {&st.deadList,
       "SELECT id, substr(gateway_id, 1, 4096), substr(gateway_name, 1, 4096), substr(node, 1, 4096), time_ms, "
       "status, substr(CAST(reply AS BLOB), 1, 512), substr(CAST(body AS BLOB), 1, ?3), length(body) "
       "FROM dead ORDER BY id LIMIT ?1 OFFSET ?2"},
      {&st.deadKeys, "SELECT time_ms, id FROM dead ORDER BY id LIMIT ?1"},
      {&st.deadById,
       "SELECT id, substr(gateway_id, 1, 4096), substr(gateway_name, 1, 4096), substr(node, 1, 4096), time_ms, "
       "status, substr(CAST(reply AS BLOB), 1, 512), substr(CAST(body AS BLOB), 1, ?2), length(body) "
       "FROM dead WHERE id = ?1"},
      {&st.deadTotals, "SELECT count(*), total(length(body)) FROM dead"},
      {&st.replayInsert,
       "INSERT INTO queue(node, body, rendered, received_ms) SELECT node, body, rendered, ?1 FROM dead ORDER BY id"},
      {&st.deleteAllDead, "DELETE FROM dead"},
      {&st.metaGet, "SELECT substr(value, 1, 4096) FROM meta WHERE key = ?1"},
      {&st.metaSet, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
      {&st.freelist, "PRAGMA freelist_count"},
      {&st.vacuum, "PRAGMA incremental_vacuum"},
  };
  for (const auto& e : entries) {
    auto s = Stmt::Prepare(db, e.sql);
    if (!s) return {SQLITE_ERROR, s.error()};
    *e.stmt = std::move(*s);
  }
  return {};
}

// Runs SQLite's check over the whole file: "ok", or the first problem.
// quick_check reads every page and row like integrity_check but skips
// matching index entries to rows; the spool tables have no index to match
// (about 5 s per GiB here).
Failure Check(sqlite::Db& db) {
  auto s = Stmt::Prepare(db, "PRAGMA quick_check(1)");
  if (!s) return db.Fail("check", sqlite3_errcode(db.get()));
  int rc = SQLITE_OK;
  // The check yields at least one row, so no row and no error code is itself taken as corruption.
  if (!s->Step(rc)) return db.Fail("check", rc == SQLITE_OK ? SQLITE_CORRUPT : rc);
  const std::string verdict = s->Bytes(0);
  if (verdict != "ok") return {SQLITE_CORRUPT, Error("check: " + verdict.substr(0, 200))};
  return {};
}

Failure AddColumnIfMissing(sqlite::Db& db, std::string_view table, std::string_view column,
                           std::string_view declaration) {
  // ADD COLUMN has no "if not exists" form in SQLite, hence the look at the table's columns first.
  auto s = Stmt::Prepare(db, "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!s) return {SQLITE_ERROR, s.error()};
  s->Bind(1, table);
  s->Bind(2, column);
  int rc = SQLITE_OK;
  if (!s->Step(rc)) return db.Fail("", rc);
  if (s->Int(0) > 0) return {};
  // Identifiers cannot be bound as parameters, so they are joined into the text; pass only
  // constants from the code. A NOT NULL column added this way also needs a default that is not
  // null, for the rows already there.
  return db.Exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                 std::string(declaration));
}

// Moves a damaged file and its WAL aside under a name that is not taken.
Result<std::string> SetAside(const std::string& path, int64_t nowMs) {
  // At 1700000000123 ms, "gw.db" becomes "gw.db.corrupt-1700000000", and if that is taken, the
  // same with "-1", "-2" and so on. The name no longer ends in ".db", so a directory scan does not
  // pick it up as a spool.
  std::string aside = path + ".corrupt-" + std::to_string(nowMs / 1000);
  for (int i = 1; fs::exists(aside) && i < 100; ++i) aside = path + ".corrupt-" + std::to_string(nowMs / 1000) + "-" + std::to_string(i);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return Error("rename " + path + " to " + aside + ": " + ec.message());
  // The WAL goes along (SQLite would replay it into a fresh file of the same
  // name); the shared-memory index is rebuilt from it.
  if (fs::exists(path + "-wal", ec)) fs::rename(path + "-wal", aside + "-wal", ec);
  fs::remove(path + "-shm", ec);
  return aside;
}

}  // namespace

Error Spool::Setup(std::string_view gatewayId, std::string_view gatewayName) {
  // One attempt at the file as it is; Failure.code tells whether it is damaged.
  auto attempt = [&]() -> Failure {
    auto db = sqlite::Db::Open(path_);
    // Not a damage code: a file that cannot be opened stays where it is, and the error goes to the
    // caller.
    if (!db) return {SQLITE_CANTOPEN, db.error()};
    db_ = std::move(*db);
    // Set before the first statement that touches the file, so a lock held briefly elsewhere is
    // waited out instead of failing the open.
    sqlite3_busy_timeout(db_->get(), kBusyTimeoutMs);
    if (auto f = Check(*db_); f.error) return f;
    // auto_vacuum takes effect only on a file without tables yet: set it first.
    if (auto f = db_->Exec("PRAGMA auto_vacuum = INCREMENTAL"); f.error) return f;
    // Before WAL, so the WAL index lives in this process's memory.
    if (options_.exclusiveLock)
      if (auto f = db_->Exec("PRAGMA locking_mode = EXCLUSIVE"); f.error) return f;
    if (auto f = db_->Exec("PRAGMA journal_mode = WAL"); f.error) return f;
    if (auto f = db_->Exec(options_.syncFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"); f.error)
      return f;
    if (auto f = db_->Exec("PRAGMA journal_size_limit = " + std::to_string(kWalLimit)); f.error) return f;
    // AUTOINCREMENT: a seq is never used twice, even after the queue empties,
    // so a reader's cursor stays valid.
    if (auto f = db_->Exec(
            "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS queue(seq INTEGER PRIMARY KEY AUTOINCREMENT, node TEXT NOT NULL,"
            " body BLOB NOT NULL, rendered INTEGER NOT NULL, received_ms INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS dead(id INTEGER PRIMARY KEY AUTOINCREMENT, gateway_id TEXT NOT NULL,"
            " gateway_name TEXT NOT NULL, node TEXT NOT NULL, time_ms INTEGER NOT NULL, status INTEGER NOT NULL,"
            " reply BLOB NOT NULL, body BLOB NOT NULL, rendered INTEGER NOT NULL DEFAULT 1);");
        f.error)
      return f;
    // Files written before dead letters kept the rendered flag held rendered bodies only.
    if (auto f = AddColumnIfMissing(*db_, "dead", "rendered", "INTEGER NOT NULL DEFAULT 1"); f.error) return f;
    // A write takes the lock for good in exclusive mode; a read alone would
    // leave another process free to read and block this one's writes.
    if (options_.exclusiveLock)
      if (auto f = db_->Exec("BEGIN EXCLUSIVE; COMMIT"); f.error) return f;
    // The tables and the added column must exist by now, since preparing a statement resolves the
    // names in it.
    st_ = std::make_unique<Statements>();
    // Reported with a code that Damaged accepts, so a file whose tables do not fit these
    // statements is set aside like a corrupt one.
    if (auto f = PrepareAll(*db_, *st_); f.error) return {SQLITE_NOTADB, f.error.Wrap("not a spool file: ")};

    auto meta = [&](std::string_view key) {
      Use s(st_->metaGet);
      s->Bind(1, key);
      int rc = SQLITE_OK;
      // A key without a row reads as the empty string, which the code below takes as not recorded
      // yet.
      return s->Step(rc) ? s->Bytes(0) : std::string();
    };
    const std::string storedId = meta("gateway_id"), storedName = meta("gateway_name");
    // SQLITE_MISMATCH is no damage code, so another gateway's file is refused but left in place.
    // Both ids must be known for the test: a directory scan opens files without giving one, and a
    // new file has none stored.
    if (!gatewayId.empty() && !storedId.empty() && storedId != gatewayId)
      return {SQLITE_MISMATCH, Error("the file belongs to gateway " + storedId)};
    // The caller's id wins, then the stored one, then the file name without its suffix:
    // "plant-7.db" with nothing stored gives "plant-7".
    id_ = !gatewayId.empty() ? std::string(gatewayId)
          : !storedId.empty() ? storedId
                              : fs::path(path_).stem().string();
    name_ = !gatewayName.empty() ? std::string(gatewayName) : storedName;
    // Reopening a file whose id, name and version are already recorded writes nothing here.
    if (storedId != id_ || storedName != name_ || meta("version").empty()) {
      const std::pair<std::string_view, std::string_view> rows[] = {
          {"gateway_id", id_}, {"gateway_name", name_}, {"version", kSchemaVersion}};
      for (const auto& [k, v] : rows) {
        Use s(st_->metaSet);
        s->Bind(1, k);
        s->Bind(2, v);
        if (auto f = s->Run(); f.error) return f;
      }
    }

    {
      auto totals = Stmt::Prepare(*db_, "SELECT count(*), total(length(body)) FROM queue");
      if (!totals) return {SQLITE_ERROR, totals.error()};
      int rc = SQLITE_OK;
      if (!totals->Step(rc)) return db_->Fail("count", rc);
      // total() gives 0.0 rather than NULL for an empty table, and the clamp keeps a negative
      // value from becoming a huge unsigned one.
      depth_.payloads = uint64_t(std::max<int64_t>(0, totals->Int(0)));
      depth_.bytes = uint64_t(std::max<int64_t>(0, totals->Int(1)));
    }
    {
      Use s(st_->deadTotals);
      int rc = SQLITE_OK;
      if (!s->Step(rc)) return db_->Fail("count dead letters", rc);
      deadCount_ = uint64_t(std::max<int64_t>(0, s->Int(0)));
      deadBytes_ = uint64_t(std::max<int64_t>(0, s->Int(1)));
    }
    if (auto e = RefreshHead()) return {SQLITE_ERROR, e};
    return {};
  };

  Failure f = attempt();
  if (f.error && Damaged(f.code)) {
    // Both must be gone before the rename, or this connection would still hold the old file open
    // under its new name.
    st_.reset();
    db_.reset();
    auto aside = SetAside(path_, Now());
    if (!aside) return aside.error().Wrap("spool " + path_ + " is damaged (" + f.error.text() + "); ");
    logger::Error("spool " + path_ + " is damaged (" + f.error.text() + "); moved it to " + *aside +
                  " and started a fresh one");
    // The failed attempt may have filled some of these already; the next one counts the fresh
    // file.
    depth_ = {};
    deadCount_ = deadBytes_ = 0;
    // Tried once more only: if the fresh file fails as well, its error is returned.
    f = attempt();
  }
  if (f.error) {
    st_.reset();
    db_.reset();
    return f.error.Wrap("spool " + path_ + ": ");
  }
  // Limits lowered since the file was written apply at once.
  std::lock_guard lock(mu_);
  // A need of 0 makes MakeRoom trim just the surplus. The counters change after the commit, so a
  // trim that is rolled back leaves them matching the table.
  if (depth_.bytes > uint64_t(options_.maxBytes)) {
    uint64_t count = 0, bytes = 0;
    Use b(st_->begin);
    if (auto g = b->Run(); g.error) return g.error.Wrap("spool " + path_ + ": ");
    if (auto e = MakeRoom(0, count, bytes)) return Rollback(e);
    Use c(st_->commit);
    if (auto g = c->Run(); g.error) return Rollback(g.error);
    depth_.payloads -= count;
    depth_.bytes -= bytes;
    if (auto e = RefreshHead()) return e;
    NoteDrops(count);
  }
  return {};
}

void Spool::RollbackQuietly() {
  // SQLite ends the transaction by itself on some errors, such as a full disk, and a lone insert
  // never opened one here; ROLLBACK would then fail.
  if (db_ && db_->InTransaction()) {
    Use r(st_->rollback);
    r->Run();
  }
}

Error Spool::Rollback(Error e) {
  // The original error is the one passed on; a failure of the rollback itself is not reported.
  RollbackQuietly();
  return e.Wrap("spool " + path_ + ": ");
}

Error Spool::RefreshHead() {
  // headSeq_ 0 stands for an empty queue, as AUTOINCREMENT numbers start at 1; it is also left at
  // 0 when the read fails. Call this after any change that can take out the first row, because
  // Remove and Bury compare against headSeq_ and Expire relies on oldestMs.
  Use s(st_->head);
  int rc = SQLITE_OK;
  if (s->Step(rc)) {
    headSeq_ = s->Int(0);
    depth_.oldestMs = s->Int(1);
    return {};
  }
  headSeq_ = 0;
  depth_.oldestMs = 0;
  if (rc != SQLITE_OK) return db_->Fail("read the head", rc).error;
  return {};
}

Error Spool::MakeRoom(int64_t need, uint64_t& count, uint64_t& bytes) {
  // Frees room for need more bytes by dropping whole payloads from the head. With maxBytes 100, 90
  // stored and need 30, the excess is 20; payloads of 8 bytes go until 24 are freed, so count is
  // 3. count and bytes must start at 0. depth_ is left alone: the caller holds the transaction and
  // subtracts them once it has committed.
  const int64_t excess = int64_t(depth_.bytes) + need - options_.maxBytes;
  if (excess <= 0) return {};
  int64_t last = 0;
  {
    Use s(st_->headRun);
    s->Bind(1, int64_t{-1});  // no limit: stop when enough is freed
    int rc = SQLITE_OK;
    while (int64_t(bytes) < excess && s->Step(rc)) {
      last = s->Int(0);
      bytes += uint64_t(std::max<int64_t>(0, s->Int(1)));
      ++count;
    }
    if (rc != SQLITE_OK) return db_->Fail("drop the oldest", rc).error;
  }
  // Nothing was read, so the queue has nothing to give up.
  if (last == 0) return {};
  // The rows counted above are the lowest seqs in the table, so one range delete takes out the
  // same rows.
  Use d(st_->deleteUpTo);
  d->Bind(1, last);
  if (auto f = d->Run(); f.error) return f.error.Wrap("drop the oldest: ");
  vacuumDue_ = true;
  return {};
}

void Spool::NoteDrops(uint64_t count) {
  // dropped_ is the lifetime total, while unwarnedDrops_ holds what the log has not mentioned yet.
  dropped_ += count;
  unwarnedDrops_ += count;
  if (unwarnedDrops_ == 0) return;
  const int64_t now = Now();
  // The first drop is logged at once, with 0 meaning no warning so far. If 5 drops are logged and
  // 3 more follow 10 s later, those 3 wait and are added to the next warning at least 60 s after
  // the first.
  if (lastWarnMs_ != 0 && now - lastWarnMs_ < kWarnEveryMs) return;
  logger::Warn("spool of gateway " + id_ + " (" + name_ + "): dropped " + std::to_string(unwarnedDrops_) +
               " payloads past its limits (" + std::to_string(options_.maxBytes) + " bytes, " +
               std::to_string(options_.maxAge.count()) + " s)");
  lastWarnMs_ = now;
  unwarnedDrops_ = 0;
}

void Spool::MaybeVacuum() {
  // Only once per emptying: the check itself is a statement, kept off the
  // per-payload path.
  if (!vacuumDue_) return;
  // Cleared before the work, so a failed check or vacuum is not repeated until a later deletion
  // sets it again.
  vacuumDue_ = false;
  int64_t freePages = 0;
  {
    Use s(st_->freelist);
    int rc = SQLITE_OK;
    if (!s->Step(rc)) return;
    freePages = s->Int(0);
  }
  if (freePages < kVacuumPages) return;
  Use v(st_->vacuum);
  if (auto f = v->Run(); f.error) logger::Debug("spool " + path_ + ": " + f.error.text());
}

Error Spool::Append(std::string_view node, std::string_view body, bool rendered) {
  // The views in one point at the caller's data, which outlives this call. No lock is taken here
  // because the overload takes mu_ itself.
  const Payload one{node, body, rendered};
  return Append(std::span(&one, 1));
}

Error Spool::Append(std::span<const Payload> batch) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  if (batch.empty()) return {};
  int64_t size = 0;
  for (const auto& p : batch) size += int64_t(p.body.size());
  // Refused before anything is dropped: emptying the whole queue would still not make room for
  // this batch.
  if (size > options_.maxBytes)
    return Error("spool " + path_ + ": " + std::to_string(size) + " bytes of payloads are over the limit of " +
                 std::to_string(options_.maxBytes));
  const bool full = int64_t(depth_.bytes) + size > options_.maxBytes;
  // One payload that fits is a transaction by itself.
  const bool explicitTxn = full || batch.size() > 1;
  uint64_t count = 0, bytes = 0;
  if (explicitTxn) {
    Use b(st_->begin);
    if (auto f = b->Run(); f.error) return f.error.Wrap("spool " + path_ + ": append: ");
  }
  if (full)
    if (auto e = MakeRoom(size, count, bytes)) return Rollback(e.Wrap("append: "));
  // The whole batch shares one arrival time; seq alone orders the payloads within it.
  const int64_t now = Now();
  int64_t first = 0;
  for (const auto& p : batch) {
    Use s(st_->insert);
    s->Bind(1, p.node);
    s->BindBlob(2, p.body);
    s->Bind(3, int64_t{p.rendered});
    s->Bind(4, now);
    if (auto f = s->Run(); f.error) return Rollback(f.error.Wrap("append: "));
    // Kept because the first inserted row becomes the head if the queue was empty.
    if (first == 0) first = sqlite3_last_insert_rowid(db_->get());
  }
  if (explicitTxn) {
    Use c(st_->commit);
    if (auto f = c->Run(); f.error) return Rollback(f.error.Wrap("append: "));
  }
  // Adjusted only after the commit. The min() keeps the unsigned subtraction from wrapping should
  // the counters and the table ever disagree.
  depth_.payloads = depth_.payloads - std::min(depth_.payloads, count) + batch.size();
  depth_.bytes = depth_.bytes - std::min(depth_.bytes, bytes) + uint64_t(size);
  if (count > 0) {
    NoteDrops(count);
    if (!RefreshHead().ok()) headSeq_ = 0;
  }
  // Covers an append to an empty queue without a query. When old payloads were dropped,
  // RefreshHead has already found the new head, which may be the first payload of this batch.
  if (headSeq_ == 0) {  // the queue held nothing else
    headSeq_ = first;
    depth_.oldestMs = now;
  }
  return {};
}

Result<std::vector<Item>> Spool::ReadAfter(int64_t after, size_t n, size_t bytes) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  std::vector<Item> items;
  // Collected during the read and deleted after it, so the table is not changed under the running
  // SELECT.
  std::vector<int64_t> oversized;
  {
    Use s(st_->readAfter);
    s->Bind(1, after);
    s->Bind(2, int64_t(std::min<size_t>(n, INT64_MAX)));
    s->Bind(3, options_.maxBytes);
    size_t taken = 0;
    int rc = SQLITE_OK;
    // The first payload is returned whatever its size, so a reader with a small byte budget still
    // moves forward.
    while (items.size() < n && (items.empty() || taken < bytes) && s->Step(rc)) {
      // The query returns NULL instead of a body this large, so only its length came into memory.
      if (s->Int(5) > options_.maxBytes) {
        oversized.push_back(s->Int(0));
        continue;
      }
      Item& it = items.emplace_back();
      it.seq = s->Int(0);
      it.node = s->Bytes(1);
      it.body = s->Bytes(2);
      it.rendered = s->Int(3) != 0;
      it.receivedMs = s->Int(4);
      taken += it.body.size();
      // With a budget of 100 and bodies of 60 and 50, the second brings taken to 110 and is put
      // back, leaving one item. A first body of 500 is kept and returned alone.
      if (taken > bytes && items.size() > 1) {
        // Past the byte budget: this one waits for the next read.
        items.pop_back();
        break;
      }
    }
    if (rc != SQLITE_OK) return db_->Fail("spool " + path_ + ": read", rc).error;
  }
  // These rows are deleted, not just skipped, or later reads from the same cursor would meet them
  // again.
  for (int64_t seq : oversized) {
    logger::Error("spool " + path_ + ": payload " + std::to_string(seq) + " is larger than the limit; dropped");
    Use d(st_->remove);
    d->Bind(1, seq);
    int rc = SQLITE_OK;
    while (d->Step(rc)) {
      depth_.payloads -= depth_.payloads > 0;
      depth_.bytes -= std::min<uint64_t>(depth_.bytes, uint64_t(std::max<int64_t>(0, d->Int(0))));
      NoteDrops(1);
    }
  }
  if (!oversized.empty()) RefreshHead();
  return items;
}

Error Spool::Remove(int64_t seq) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  // With syncFull, a removal is not worth its own fsync: losing it to a power
  // cut only sends the payload again, and the next synced commit (WAL frames
  // are written in order) makes it durable anyway.
  // (This pragma acts when it is compiled, so it is not kept prepared.)
  if (options_.syncFull) db_->Exec("PRAGMA synchronous = NORMAL");
  // Wrapped in a lambda so that its early return on an error still passes the line that sets
  // synchronous back to FULL.
  const Failure f = [&]() -> Failure {
    Use s(st_->remove);
    s->Bind(1, seq);
    int rc = SQLITE_OK;
    uint64_t removed = 0, bytes = 0;
    // RETURNING gives one row per deleted payload. A seq that is no longer there gives none, and
    // the call succeeds without changing the counters.
    while (s->Step(rc)) {
      ++removed;
      bytes += uint64_t(std::max<int64_t>(0, s->Int(0)));
    }
    if (rc != SQLITE_OK) return db_->Fail("spool " + path_ + ": remove", rc);
    depth_.payloads -= std::min(depth_.payloads, removed);
    depth_.bytes -= std::min(depth_.bytes, bytes);
    // Only marks the work; the vacuum itself waits for Expire or DeleteDeadLetters to find the
    // queue empty.
    if (removed > 0) vacuumDue_ = true;
    return {};
  }();
  if (options_.syncFull) db_->Exec("PRAGMA synchronous = FULL");
  if (f.error) return f.error;
  if (seq == headSeq_) {
    if (auto e = RefreshHead()) return e.Wrap("spool " + path_ + ": ");
  }
  return {};
}

Error Spool::Bury(int64_t seq, long status, std::string_view reply, std::string_view sentBody,
                  bool rendered) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  {
    // Moves a payload from the queue to the dead table in one transaction, so a failure can
    // neither lose it nor leave it in both.
    Use b(st_->begin);
    if (auto f = b->Run(); f.error) return f.error.Wrap("spool " + path_ + ": bury: ");
  }
  std::string node;
  uint64_t removed = 0, bytes = 0;
  {
    Use s(st_->bury);
    s->Bind(1, seq);
    int rc = SQLITE_OK;
    while (s->Step(rc)) {
      // The dead letter takes its node from the deleted row, but its body from sentBody, so the
      // bytes leaving the queue and those added to the dead total can differ.
      node = s->Bytes(0);
      bytes += uint64_t(std::max<int64_t>(0, s->Int(1)));
      ++removed;
    }
    if (rc != SQLITE_OK) return Rollback(db_->Fail("bury", rc).error);
  }
  // The payload has left the queue already, for instance dropped for space or expired while it was
  // being sent; no dead letter is made.
  if (removed == 0) {
    RollbackQuietly();
    return {};
  }
  // Dead letters keep their own budget: the oldest make way past maxBytes.
  uint64_t deadDropped = 0, deadDroppedBytes = 0;
  const int64_t sent = int64_t(sentBody.size());
  if (int64_t(deadBytes_) + sent > options_.maxBytes) {
    // With maxBytes 100, 80 bytes of dead letters and a new one of 30, the excess is 10, and the
    // oldest go until at least 10 are freed.
    const int64_t excess = int64_t(deadBytes_) + sent - options_.maxBytes;
    int64_t last = 0;
    {
      Use s(st_->deadRun);
      int rc = SQLITE_OK;
      while (int64_t(deadDroppedBytes) < excess && s->Step(rc)) {
        last = s->Int(0);
        deadDroppedBytes += uint64_t(std::max<int64_t>(0, s->Int(1)));
        ++deadDropped;
      }
      if (rc != SQLITE_OK) return Rollback(db_->Fail("bury", rc).error);
    }
    if (last != 0) {
      Use d(st_->deleteDeadUpTo);
      d->Bind(1, last);
      if (auto f = d->Run(); f.error) return Rollback(f.error.Wrap("bury: "));
    }
  }
  {
    // Cut at a character boundary, so the stored reply does not end in half a character. cut must
    // outlive the insert below, which is given a view of it.
    const std::string cut = CutUtf8(reply, kMaxReply);
    Use s(st_->insertDead);
    s->Bind(1, id_);
    s->Bind(2, name_);
    s->Bind(3, node);
    s->Bind(4, Now());
    s->Bind(5, int64_t(status));
    s->BindBlob(6, cut);
    s->BindBlob(7, sentBody);
    s->Bind(8, int64_t{rendered});
    if (auto f = s->Run(); f.error) return Rollback(f.error.Wrap("bury: "));
  }
  {
    Use c(st_->commit);
    if (auto f = c->Run(); f.error) return Rollback(f.error.Wrap("bury: "));
  }
  // From here on the move is committed, so the counters follow: the queue loses the stored size,
  // and the dead total gains the sent size.
  depth_.payloads -= std::min(depth_.payloads, removed);
  depth_.bytes -= std::min(depth_.bytes, bytes);
  deadCount_ = deadCount_ - std::min(deadCount_, deadDropped) + 1;
  deadBytes_ = deadBytes_ - std::min(deadBytes_, deadDroppedBytes) + uint64_t(sent);
  vacuumDue_ = true;
  if (seq == headSeq_) RefreshHead();
  // Dead letters pushed out by the budget add to the same drop count and warning as payloads
  // dropped from the queue.
  if (deadDropped > 0) NoteDrops(deadDropped);
  return {};
}

size_t Spool::Expire() {
  std::lock_guard lock(mu_);
  if (!db_) return 0;
  // With maxAge 60 s and a clock at 1,000,000 ms the cutoff is 940,000: a payload received at
  // 939,999 goes, one at 940,000 stays.
  const int64_t cutoff = Now() - int64_t(options_.maxAge.count()) * 1000;
  uint64_t count = 0, bytes = 0;
  // oldestMs is held in memory, so a call with nothing to expire reads no rows.
  if (depth_.payloads > 0 && depth_.oldestMs < cutoff) {
    // Arrival times rise with seq, so the expired payloads are a run from
    // the head; a clock set back only delays their turn.
    int64_t last = 0;
    {
      Use s(st_->headRun);
      // Bounds the time the lock is held. With 25,000 expired payloads, three calls drop 10,000,
      // 10,000 and 5,000.
      s->Bind(1, int64_t(kExpireBatch));
      int rc = SQLITE_OK;
      // Stops at the first payload young enough to stay, so last marks the end of the expired run
      // and the range delete goes no further.
      while (s->Step(rc) && s->Int(2) < cutoff) {
        last = s->Int(0);
        bytes += uint64_t(std::max<int64_t>(0, s->Int(1)));
        ++count;
      }
      if (rc != SQLITE_OK) {
        logger::Error(db_->Fail("spool " + path_ + ": expire", rc).error.text());
        return 0;
      }
    }
    if (last != 0) {
      Use d(st_->deleteUpTo);
      d->Bind(1, last);
      if (auto f = d->Run(); f.error) {
        logger::Error(f.error.Wrap("spool " + path_ + ": expire: ").text());
        return 0;
      }
      depth_.payloads -= std::min(depth_.payloads, count);
      depth_.bytes -= std::min(depth_.bytes, bytes);
      vacuumDue_ = true;
      RefreshHead();
    }
  }
  // Runs even when nothing expired, which lets the space freed by Remove, Bury and Replay be given
  // back once the queue is empty.
  if (depth_.payloads == 0) MaybeVacuum();
  // Called with 0 as well, so drops held back by the warning interval are logged by a later call.
  NoteDrops(count);
  return size_t(count);
}

// Answered from the counters in memory, without a query, so it also works after Close.
Depth Spool::depth() const {
  std::lock_guard lock(mu_);
  return depth_;
}

uint64_t Spool::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

uint64_t Spool::DeadLetterCount() const {
  std::lock_guard lock(mu_);
  return deadCount_;
}

std::string Spool::gatewayName() const {
  // Returns a copy made under the lock, because SetName can replace the string at any time.
  std::lock_guard lock(mu_);
  return name_;
}

Error Spool::SetName(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  // Skips the write when nothing changed, which matters as Directory::Get calls this for each
  // request that carries a name.
  if (name == name_) return {};
  Use s(st_->metaSet);
  s->Bind(1, std::string_view("gateway_name"));
  s->Bind(2, name);
  if (auto f = s->Run(); f.error) return f.error.Wrap("spool " + path_ + ": ");
  // Changed only after the file accepted the new name. Dead letters already stored keep the name
  // they were buried with.
  name_ = std::string(name);
  return {};
}

namespace {

// The column order has to match the select lists of both deadList and deadById. body may be cut to
// the caller's limit, while bodyBytes is the full stored length.
DeadLetter ReadDeadLetter(Stmt& s) {
  DeadLetter d;
  d.id = s.Int(0);
  d.gatewayId = s.Bytes(1);
  d.gatewayName = s.Bytes(2);
  d.node = s.Bytes(3);
  d.timeMs = s.Int(4);
  d.status = long(s.Int(5));
  d.reply = s.Bytes(6);
  d.body = s.Bytes(7);
  d.bodyBytes = uint64_t(std::max<int64_t>(0, s.Int(8)));
  return d;
}

// SQLite integers are signed: SIZE_MAX cast directly would become -1, which LIMIT takes as no
// limit and OFFSET as 0.
int64_t Clamp(size_t v) { return int64_t(std::min<size_t>(v, INT64_MAX)); }
// substr() overflows to nothing past this; no stored value is longer.
int64_t ClampLength(size_t v) { return int64_t(std::min<size_t>(v, INT32_MAX)); }

}  // namespace

Result<std::vector<DeadLetter>> Spool::DeadLetters(size_t limit, size_t offset, size_t maxBody) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  std::vector<DeadLetter> out;
  Use s(st_->deadList);
  s->Bind(1, Clamp(limit));
  s->Bind(2, Clamp(offset));
  s->Bind(3, ClampLength(maxBody));
  int rc = SQLITE_OK;
  while (out.size() < limit && s->Step(rc)) out.push_back(ReadDeadLetter(*s));
  if (rc != SQLITE_OK) return db_->Fail("spool " + path_ + ": dead letters", rc).error;
  return out;
}

Result<std::vector<std::pair<int64_t, int64_t>>> Spool::DeadLetterKeys(size_t n) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  std::vector<std::pair<int64_t, int64_t>> out;
  // Returns pairs of time and id without touching the bodies, in id order, which is the order of
  // burial. Directory::DeadLetters merges these lists and fetches just the letters on its page.
  Use s(st_->deadKeys);
  s->Bind(1, Clamp(n));
  int rc = SQLITE_OK;
  while (out.size() < n && s->Step(rc)) out.emplace_back(s->Int(0), s->Int(1));
  if (rc != SQLITE_OK) return db_->Fail("spool " + path_ + ": dead letters", rc).error;
  return out;
}

Result<DeadLetter> Spool::DeadLetterById(int64_t id, size_t maxBody) {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  Use s(st_->deadById);
  s->Bind(1, id);
  s->Bind(2, ClampLength(maxBody));
  int rc = SQLITE_OK;
  if (s->Step(rc)) return ReadDeadLetter(*s);
  if (rc != SQLITE_OK) return db_->Fail("spool " + path_ + ": dead letter", rc).error;
  // An id that is absent is an error to the caller, who may have listed it before a replay or
  // delete took it away.
  return Error("spool " + path_ + ": no dead letter " + std::to_string(id));
}

Result<size_t> Spool::Replay() {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  {
    Use b(st_->begin);
    if (auto f = b->Run(); f.error) return f.error.Wrap("spool " + path_ + ": replay: ");
  }
  uint64_t moved = 0, movedBytes = 0;
  {
    // Counted inside the transaction, so the totals describe exactly the rows copied and deleted
    // below.
    Use s(st_->deadTotals);
    int rc = SQLITE_OK;
    if (!s->Step(rc)) return Rollback(db_->Fail("replay", rc).error);
    moved = uint64_t(std::max<int64_t>(0, s->Int(0)));
    movedBytes = uint64_t(std::max<int64_t>(0, s->Int(1)));
  }
  // Nothing to replay is a success with 0, and the transaction is ended without a write.
  if (moved == 0) {
    RollbackQuietly();
    return size_t{0};
  }
  {
    Use s(st_->replayInsert);
    // Replayed payloads get new seqs at the tail and the present time as arrival. Their old times
    // would break the rise of arrival time with seq that Expire depends on, and could expire them
    // at once.
    s->Bind(1, Now());
    if (auto f = s->Run(); f.error) return Rollback(f.error.Wrap("replay: "));
  }
  {
    Use s(st_->deleteAllDead);
    if (auto f = s->Run(); f.error) return Rollback(f.error.Wrap("replay: "));
  }
  // The replayed payloads count against maxBytes like new ones.
  depth_.bytes += movedBytes;
  // depth_.bytes is raised first because MakeRoom measures the excess from it; both error paths
  // below take it back. With maxBytes 100, 60 bytes queued and 70 replayed, it stands at 130 and
  // at least 30 bytes are dropped from the head.
  uint64_t count = 0, bytes = 0;
  if (auto e = MakeRoom(0, count, bytes)) {
    depth_.bytes -= movedBytes;
    return Rollback(e.Wrap("replay: "));
  }
  {
    Use c(st_->commit);
    if (auto f = c->Run(); f.error) {
      depth_.bytes -= movedBytes;
      return Rollback(f.error.Wrap("replay: "));
    }
  }
  // The bytes of the replayed payloads were added above, so only the dropped ones are still to be
  // subtracted.
  depth_.payloads = depth_.payloads + moved - count;
  depth_.bytes -= bytes;
  deadCount_ = 0;
  deadBytes_ = 0;
  vacuumDue_ = true;
  RefreshHead();
  NoteDrops(count);
  // Counts all letters taken from the dead table, including those MakeRoom may have dropped again;
  // these show up in the drop count.
  return size_t(moved);
}

Result<size_t> Spool::DeleteDeadLetters() {
  std::lock_guard lock(mu_);
  if (!db_) return Error("spool " + path_ + ": closed");
  Use s(st_->deleteAllDead);
  if (auto f = s->Run(); f.error) return f.error.Wrap("spool " + path_ + ": delete dead letters: ");
  // The row count comes from SQLite's record of the last write, so it is read before another one
  // can run.
  const auto n = size_t(sqlite3_changes64(db_->get()));
  deadCount_ = 0;
  deadBytes_ = 0;
  vacuumDue_ = true;
  // Vacuuming waits while payloads are queued; Expire then picks it up after the queue has
  // emptied.
  if (depth_.payloads == 0) MaybeVacuum();
  return n;
}

}  // namespace service::spool
