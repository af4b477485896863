#pragma once
// A thin RAII layer over the SQLite C API for the spool: one connection, its
// prepared statements, and errors as values naming the SQLite cause.
//
//   auto db = spool::sqlite::Db::Open("/var/spool/x.db");
//   if (!db) return db.error();
//   spool::sqlite::Stmt insert(*db, "INSERT INTO t(a) VALUES (?)");
//   insert.Bind(1, "text");
//   if (auto e = insert.Run()) return e;
//
// Not thread-safe: the owner serialises every call (the spool holds a mutex).
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::spool::sqlite {

// The SQLite result code behind an error, kept so callers can tell a damaged
// file (SQLITE_CORRUPT, SQLITE_NOTADB) from a full disk or a lock.
struct Failure {
  int code = SQLITE_OK;  // primary result code
  Error error;
};

class Db {
 public:
  // Opens (creating) the file read-write, without SQLite's own mutex.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }
  // Runs statements without results (pragmas that return a row are fine).
  Failure Exec(std::string_view sql);
  // The error of the last call on this connection: "<what>: <message>" (the
  // message alone when what is empty) and, when the system refused, its
  // reason.
  Failure Fail(std::string_view what, int rc) const;
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  static Result<Stmt> Prepare(Db& db, std::string_view sql);

  void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, std::string_view v) { sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_STATIC); }
  void BindBlob(int i, std::string_view v) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), int(v.size()), SQLITE_STATIC);
  }

  // Steps once: true with a row, false when done; a failure is kept in rc.
  bool Step(int& rc);
  // Steps to the end (statements without rows).
  Failure Run();
  // Clears the bindings and rewinds; every use ends with it (see Use).
  void Reset();

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  // Text or blob bytes of a column (copied).
  std::string Bytes(int col) const;
  Db& db() const { return *db_; }

 private:
  Stmt(Db* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Db* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

// Resets a kept statement when the scope ends, so a read lock is never held
// past the call and bound views never outlive their data.
class Use {
 public:
  explicit Use(Stmt& s) : s_(s) {}
  ~Use() { s_.Reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Stmt* operator->() { return &s_; }
  Stmt& operator*() { return s_; }

 private:
  Stmt& s_;
};

}  // namespace service::spool::sqlite
