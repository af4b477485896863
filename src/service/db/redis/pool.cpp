/*
 * Lends connections from a stack of idle ones and dials a new one while fewer than size_ exist.
 * open_ counts idle, leased and still-dialling connections, so it bounds the total; mu_ guards it
 * together with idle_ and closed_. A lease's destructor hands its connection to Put through a raw
 * pointer, so the pool must outlive its leases.
 */
#include "service/db/redis/pool.h"

namespace service::db::redis {

Pool::Pool(DialOptions options, size_t size, std::chrono::milliseconds wait_limit)
    : options_(std::move(options)), size_(size == 0 ? 1 : size), wait_limit_(wait_limit) {}

Pool::~Pool() { Close(); }

Pool::Lease::~Lease() {
  if (conn_) pool_->Put(std::move(conn_));
}

Result<Pool::Lease> Pool::Get() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  for (;;) {
    if (closed_) return Error("redis: client is closed");
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (!conn->Stale()) return Lease(this, std::move(conn));
      --open_;  // dropped; its place may be dialled again below
    }
    if (open_ < size_) break;
    // A timeout fails the call only if nothing is free by then; otherwise the loop goes round
    // again.
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= size_) {
      return Error("redis: connection pool timeout");
    }
  }
  // The place is claimed before unlocking, so a slow dial blocks nobody and parallel calls cannot
  // exceed size_. A failed dial gives it back.
  ++open_;
  lock.unlock();
  auto conn = Connection::Dial(options_);
  if (!conn) {
    lock.lock();
    --open_;
    available_.notify_one();
    return conn.error();
  }
  return Lease(this, std::move(conn).value());
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  // Declared outside the locked block so that a dropped connection is destroyed after mu_ is
  // released.
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || conn->broken()) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  available_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= drop.size();
  }
  available_.notify_all();
}

size_t Pool::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Pool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace service::db::redis
