/*
 * Pools driver connections and runs each statement on one borrowed for it. Acquire takes an idle
 * connection or opens one within the limit, and Release puts it back or closes it. open_ counts
 * idle, borrowed and still-opening connections; mu_ guards it together with the limits, idle_ and
 * closed_. The driver opens, runs and closes with mu_ released, so slow I/O does not hold up other
 * callers.
 */
#include "service/db/sql/db.h"

namespace service::db::sql {

SqlDB::~SqlDB() { Close(); }

void SqlDB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> surplus;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n < 0 ? 0 : n;
    // An idle limit above the open limit is cut: 5 with max_open_ at 3 becomes 3.
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      surplus.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
  for (auto& c : surplus) c->Close();
  freed_.notify_all();
}

void SqlDB::SetMaxOpenConns(int n) {
  {
    std::lock_guard lock(mu_);
    max_open_ = n < 0 ? 0 : n;
  }
  if (n > 0) {
    // The limit is copied under the lock and the call made without it, since SetMaxIdleConns locks
    // mu_ itself and the mutex is not recursive.
    int idle_limit;
    {
      std::lock_guard lock(mu_);
      idle_limit = max_idle_;
    }
    if (idle_limit > n) SetMaxIdleConns(n);
  }
  freed_.notify_all();
}

Result<std::unique_ptr<Conn>> SqlDB::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.Token();
  for (;;) {
    if (closed_) return Error("sql: database is closed");
    if (ctx.Done()) return Error("context canceled");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (max_open_ == 0 || open_ < max_open_) break;
    // A stop request also ends the wait; the loop then repeats the closed and context checks
    // before taking anything.
    freed_.wait(lock, stop, [&] { return closed_ || !idle_.empty() || max_open_ == 0 || open_ < max_open_; });
  }
  // Counted before unlocking, so parallel callers see the place as taken while the driver
  // connects. A failed open gives it back and wakes a waiter.
  ++open_;
  lock.unlock();
  auto conn = driver_->Open(dsn_);
  if (!conn) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return conn.error();
  }
  return conn;
}

void SqlDB::Release(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !conn->Valid() || static_cast<int>(idle_.size()) >= max_idle_) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  if (drop) drop->Close();
  freed_.notify_one();
}

Result<ExecResult> SqlDB::Exec(std::string_view query, const std::vector<SqlValue>& args) {
  return ExecContext(Context::Background(), query, args);
}

Result<ExecResult> SqlDB::ExecContext(const Context& ctx, std::string_view query, const std::vector<SqlValue>& args) {
  auto conn = Acquire(ctx);
  if (!conn) return conn.error();
  auto result = (*conn)->Exec(ctx, query, args);
  Release(std::move(conn).value());
  return result;
}

Result<Rows> SqlDB::Query(std::string_view query, const std::vector<SqlValue>& args) {
  return QueryContext(Context::Background(), query, args);
}

Result<Rows> SqlDB::QueryContext(const Context& ctx, std::string_view query, const std::vector<SqlValue>& args) {
  auto conn = Acquire(ctx);
  if (!conn) return conn.error();
  auto rows = (*conn)->Query(ctx, query, args);
  // Rows holds its values itself, so the connection can go back before the caller reads them.
  Release(std::move(conn).value());
  return rows;
}

Error SqlDB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit Close, reports success.
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  Error first;
  for (auto& c : idle) {
    // The loop carries on after a failure so that the other connections still get closed; the
    // first error is returned.
    if (auto err = c->Close(); err && !first) first = err;
  }
  return first;
}

int SqlDB::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

int SqlDB::idle() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace service::db::sql
