/*
 * Opens a SQLite connection, prepares statements on it and steps them, turning SQLite's result
 * codes into error values. Failures pass through Db::Fail, which reads the connection's latest
 * message, so it has to run before another call on that connection replaces it.
 */
#include "service/spool/sqlite.h"

#include <cstring>

namespace service::spool::sqlite {

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked: a failed open usually still yields a handle, which must be closed
  // and which holds the message.
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) {
    if (!raw) return Error("open " + path + ": out of memory");
    return db->Fail("open " + path, rc).error;
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Db::~Db() { sqlite3_close_v2(db_); }

Failure Db::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view may lack.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  return Fail("", rc);
}

Failure Db::Fail(std::string_view what, int rc) const {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  const int sys = db_ ? sqlite3_system_errno(db_) : 0;
  if (sys != 0) {
    text += " (";
    text += std::strerror(sys);
    text += ")";
  }
  // Masking reduces an extended code to its primary one: 778 (SQLITE_IOERR_WRITE) becomes 10
  // (SQLITE_IOERR).
  return {rc & 0xff, Error(std::move(text))};
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Result<Stmt> Stmt::Prepare(Db& db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v3(db.get(), sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return db.Fail("prepare " + std::string(sql), rc).error;
  }
  return Stmt(&db, s);
}

bool Stmt::Step(int& rc) {
  rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) {
    rc = SQLITE_OK;
    return true;
  }
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  // False means done or failed, so callers must look at rc.
  return false;
}

Failure Stmt::Run() {
  int rc = SQLITE_OK;
  while (Step(rc)) {
  }
  if (rc == SQLITE_OK) return {};
  return db_->Fail("", rc);
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  // sqlite3_reset keeps the bindings, so they are cleared separately.
  sqlite3_clear_bindings(s_);
}

std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  // Asked after the blob call, so the length matches the form just fetched. NULL and zero-length
  // values both come back empty.
  const int n = sqlite3_column_bytes(s_, col);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), size_t(n));
}

}  // namespace service::spool::sqlite
