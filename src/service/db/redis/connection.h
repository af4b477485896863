#pragma once
// One blocking connection to a Redis server, on hiredis. Not thread-safe: the
// pool hands it to one caller at a time. Dial authenticates (ACL form when a
// user name is set, the password alone otherwise, nothing without a
// password) and selects the database when it is above 0.
//
//   DialOptions o;
//   o.host = "127.0.0.1";
//   auto conn = Connection::Dial(o);
//   if (!conn) return conn.error();
//   auto reply = (*conn)->Command({"GET", "k"});   // error replies are Replies here
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/base/error.h"
#include "service/db/redis/reply.h"

struct redisContext;

namespace service::db::redis {

struct DialOptions {
  std::string host;
  int port = 6379;
  std::string username;
  std::string password;
  int64_t db = 0;
  // Zero means no limit.
  std::chrono::milliseconds dial_timeout{10000};
  // Write time-out of every command, and the time its whole reply may take
  // to arrive.
  std::chrono::milliseconds io_timeout{10000};
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Dial(const DialOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply. A server error reply is returned
  // as a Reply of type Error; an I/O failure is an Error and breaks the
  // connection.
  Result<Reply> Command(const std::vector<std::string>& args);
  // ASKING, then the command, in one write (a cluster's ASK redirection).
  Result<Reply> Asking(const std::vector<std::string>& args);

  // True after an I/O failure: the connection must not be used again.
  bool broken() const;
  // True when the peer has closed the connection or sent something
  // unasked while it sat idle (checked without blocking).
  bool Stale() const;
  const std::string& address() const { return address_; }

 private:
  Connection(redisContext* c, std::string address) : ctx_(c), address_(std::move(address)) {}
  Error IoError() const;
  Error TimedOut();
  // Sets the socket's read time-out for a read that must end by deadline;
  // false when the deadline has passed.
  bool WaitAtMost(std::chrono::steady_clock::time_point deadline);
  Result<Reply> ReadReply();
  void Append(const std::vector<std::string>& args);

  redisContext* ctx_;
  std::string address_;
  std::chrono::milliseconds io_timeout_{0};
  // The read time-out the socket has now.
  std::chrono::milliseconds read_timeout_set_{0};
};

}  // namespace service::db::redis
