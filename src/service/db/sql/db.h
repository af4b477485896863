#pragma once
// SqlDB: a database handle over one driver and data source, safe from many
// threads. It holds no connection until the first statement; connections
// are opened on demand up to the open limit (a caller beyond it waits, or
// gives up when its context ends), kept idle up to the idle limit, and
// dropped when the driver says they broke.
//
//   auto db = sql::Open("mydb", "user:pass@/tcp(h:1)/x");   // registry.h
//   if (!db) fail(db.error());
//   (*db)->SetMaxOpenConns(20);
//   auto rows = (*db)->Query("SELECT v FROM t WHERE id = ?", {int64_t{7}});
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/db/sql/driver.h"

namespace service::db::sql {

class SqlDB {
 public:
  SqlDB(std::shared_ptr<Driver> driver, std::string dsn) : driver_(std::move(driver)), dsn_(std::move(dsn)) {}
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  // At most n idle connections are kept (n <= 0: none; the default is 2).
  void SetMaxIdleConns(int n);
  // At most n connections are open at once (n <= 0: no limit, the default).
  void SetMaxOpenConns(int n);

  // Exec and Query run without a deadline; the Context forms end their wait
  // for a connection when the context ends ("context canceled") and pass it
  // to the driver.
  Result<ExecResult> Exec(std::string_view query, const std::vector<SqlValue>& args = {});
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const std::vector<SqlValue>& args = {});
  Result<Rows> Query(std::string_view query, const std::vector<SqlValue>& args = {});
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, const std::vector<SqlValue>& args = {});

  // Closes the idle connections; busy ones close when their statement ends.
  // Later statements fail with "sql: database is closed".
  Error Close();

  int open() const;
  int idle() const;

 private:
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn);

  const std::shared_ptr<Driver> driver_;
  const std::string dsn_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int max_idle_ = 2;
  int max_open_ = 0;
  bool closed_ = false;
};

}  // namespace service::db::sql
