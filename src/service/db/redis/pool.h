#pragma once
// A bounded pool of Redis connections to one server, safe from many threads.
// Connections are dialled on demand up to the pool size; a caller that finds
// the pool exhausted waits for a connection to come back, up to a limit. A
// connection that broke (or that the server closed while it sat idle) is
// dropped and replaced by a fresh one on a later Get.
//
//   Pool pool(options, 100, std::chrono::seconds(11));
//   auto conn = pool.Get();
//   if (!conn) return conn.error();
//   auto reply = (*conn)->Command({"PING"});   // back to the pool at scope end
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "service/db/redis/connection.h"

namespace service::db::redis {

class Pool {
 public:
  Pool(DialOptions options, size_t size, std::chrono::milliseconds wait_limit);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; it returns to the pool when the lease ends, or is
  // dropped when it broke.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, or a new one while fewer than size are open. Fails
  // with the dial error, "redis: connection pool timeout" after waiting the
  // limit, or "redis: client is closed".
  Result<Lease> Get();
  // Closes the idle connections; leased ones close when they come back.
  // Later Gets fail. Closing twice is harmless.
  void Close();

  size_t open() const;
  size_t idle() const;
  const DialOptions& options() const { return options_; }

 private:
  void Put(std::unique_ptr<Connection> conn);

  const DialOptions options_;
  const size_t size_;
  const std::chrono::milliseconds wait_limit_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace service::db::redis
