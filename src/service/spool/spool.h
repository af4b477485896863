#pragma once
// The on-disk spool of one gateway: the payloads it took and has not yet
// delivered, in arrival order, and its dead letters (payloads an endpoint
// refused for good). One SQLite file per gateway in WAL mode; every call is
// one short transaction, committed when it returns.
//
//   spool::Options o;
//   o.dir = "/var/lib/gw/spool";
//   auto s = spool::Spool::Open(o, "gw-1", "Plant 7");
//   if (!s) { logger::Error(s.error().text()); return; }
//   if (auto e = (*s)->Append("node-9", R"({"t":21.5})", /*rendered=*/false)) {
//     // not stored (disk full, read-only...): send it directly
//   }
//   int64_t cursor = 0;
//   auto batch = (*s)->ReadAfter(cursor, /*n=*/100, /*bytes=*/1 << 20);
//   for (const auto& item : *batch) {
//     cursor = item.seq;
//     // 2xx:             (*s)->Remove(item.seq);
//     // refused for good: (*s)->Bury(item.seq, 400, reply, sentBody);
//   }
//   (*s)->Expire();   // about once a second
//
// Thread-safe: one connection behind a mutex. Append (the bus thread) and
// Remove/Bury (send completions) may run concurrently.
// Everything read from the file is treated as untrusted: sizes are bounded
// and SQLite errors come back as values.
// The file stays small: once the queue is empty, Expire gives the free pages
// back (auto_vacuum=INCREMENTAL), and the WAL is cut back to 16 MiB after each
// checkpoint. With exclusiveLock (the default) the sqlite3 shell can open the
// file only while the service is stopped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"

namespace service::spool {

namespace sqlite {
class Db;
}  // namespace sqlite

struct Options {
  std::string dir = "./spool";
  bool syncFull = false;                // synchronous=FULL instead of NORMAL
  int64_t maxBytes = int64_t{1} << 30;  // per gateway: queued payload bytes, and dead-letter bytes apart
  std::chrono::seconds maxAge{86'400};
  std::function<int64_t()> nowMs;  // unix ms; the system clock when empty
  // Holds the file's lock while open: no second process (another instance by
  // mistake, a sqlite3 shell) can use it meanwhile, and each call skips the
  // lock round trips (about half the CPU per payload). Off, the file can be
  // read live with the sqlite3 shell.
  bool exclusiveLock = true;
};

struct Item {
  int64_t seq = 0;
  std::string node;
  std::string body;
  bool rendered = false;
  int64_t receivedMs = 0;
};

struct DeadLetter {
  int64_t id = 0;
  std::string gatewayId, gatewayName, node;
  int64_t timeMs = 0;
  long status = 0;    // 0: no HTTP status
  std::string reply;  // at most 512 bytes
  std::string body;   // the payload as sent, cut to the listing's limit
  uint64_t bodyBytes = 0;  // the whole length of the body
};

struct Depth {
  uint64_t payloads = 0, bytes = 0;
  int64_t oldestMs = 0;  // arrival of the first payload; 0 when empty
};

inline constexpr size_t kMaxReply = 512;

class Spool {
 public:
  // Opens (creating the directory and the file) the spool of a gateway; the
  // file name comes from FileName(gatewayId). The id and latest name are kept
  // in the file. A file that fails SQLite's check or is no spool database is
  // renamed to "<file>.corrupt-<unix seconds>" (its WAL alongside), an error
  // line is logged, and a fresh file is used. A file holding another
  // gateway's id is refused.
  static Result<std::shared_ptr<Spool>> Open(const Options& options, std::string_view gatewayId,
                                             std::string_view gatewayName);
  // Opens an existing file by path; empty id/name are read from the file.
  static Result<std::shared_ptr<Spool>> OpenFile(const Options& options, const std::string& path,
                                                 std::string_view gatewayId, std::string_view gatewayName);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds a payload at the tail, committed on return. Past maxBytes the oldest
  // payloads are dropped first (Dropped()); a payload larger than maxBytes by
  // itself is refused. An error (disk full, read-only...) means nothing was
  // stored.
  Error Append(std::string_view node, std::string_view body, bool rendered);
  // Several payloads in one transaction (one fsync with syncFull), in order;
  // all stored or none. Refused when together they are over maxBytes.
  struct Payload {
    std::string_view node, body;
    bool rendered = false;
  };
  Error Append(std::span<const Payload> batch);
  // Payloads with seq > after in seq order: at most n, and no more than
  // `bytes` bytes of bodies past the first (always at least one when any is
  // left and n > 0). A stored payload larger than maxBytes (an edited file)
  // is dropped rather than read.
  Result<std::vector<Item>> ReadAfter(int64_t after, size_t n, size_t bytes);
  // The payload was delivered. No error when it is already gone.
  Error Remove(int64_t seq);
  // The payload becomes a dead letter, in one transaction: out of the queue,
  // into the dead letters with the gateway id and name, the time, the status
  // (0 for none), the reply cut to 512 bytes and the body as sent. A body
  // that was never rendered (its template failed) is kept so, to be rendered
  // again after a replay. No error and nothing kept when the payload is
  // already gone (dropped by a limit, counted there).
  Error Bury(int64_t seq, long status, std::string_view reply, std::string_view sentBody,
             bool rendered = true);
  // Drops payloads older than maxAge (counted in Dropped()), at most 10,000 a
  // call; returns how many. Call it about once a second: it also writes the
  // pending drop warning and, when the queue is empty, gives free pages back
  // to the file system.
  size_t Expire();

  Depth depth() const;
  // Payloads dropped by maxBytes or maxAge since Open (queued ones, and dead
  // letters pushed out by newer ones past maxBytes).
  uint64_t Dropped() const;
  uint64_t DeadLetterCount() const;

  // Dead letters, oldest first; bodies cut to maxBody bytes.
  Result<std::vector<DeadLetter>> DeadLetters(size_t limit, size_t offset, size_t maxBody = SIZE_MAX);
  // (time, id) of the first n dead letters in time order: the keys a merge
  // over several spools pages by.
  Result<std::vector<std::pair<int64_t, int64_t>>> DeadLetterKeys(size_t n);
  // One dead letter by id (body cut to maxBody); an error when it is gone.
  Result<DeadLetter> DeadLetterById(int64_t id, size_t maxBody);
  // Moves every dead letter back to the tail of the queue in their order
  // (the body as buried, rendered or not as it was, the same node, arriving
  // now), in one transaction; returns how many.
  Result<size_t> Replay();
  Result<size_t> DeleteDeadLetters();

  const std::string& path() const { return path_; }
  const std::string& gatewayId() const { return id_; }
  std::string gatewayName() const;
  // Records a new name for the gateway (a renamed gateway keeps its spool).
  Error SetName(std::string_view name);
  // Closes the file; every later call fails. Used before the file is deleted.
  void Close();

  struct Statements;  // the kept prepared statements (spool.cpp)

 private:
  Spool(Options options, std::string path);
  Error Setup(std::string_view gatewayId, std::string_view gatewayName);
  int64_t Now() const;
  // Drops the oldest payloads until `need` more bytes fit; inside a transaction.
  Error MakeRoom(int64_t need, uint64_t& droppedCount, uint64_t& droppedBytes);
  Error RefreshHead();
  void NoteDrops(uint64_t count);
  void MaybeVacuum();
  // Ends an open transaction, undoing it; Rollback also wraps the error.
  void RollbackQuietly();
  Error Rollback(Error e);

  Options options_;
  std::string path_, id_, name_;
  mutable std::mutex mu_;
  std::unique_ptr<sqlite::Db> db_;
  std::unique_ptr<Statements> st_;
  Depth depth_;
  int64_t headSeq_ = 0;     // seq of the first payload; 0 when empty
  uint64_t deadBytes_ = 0;  // sum of dead-letter bodies
  uint64_t deadCount_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unwarnedDrops_ = 0;
  int64_t lastWarnMs_ = 0;
  bool vacuumDue_ = true;  // pages may have been freed since the last check
};

}  // namespace service::spool
