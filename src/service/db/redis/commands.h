#pragma once
// Commands: what every Redis handle offers, whether a single-node pool
// (PoolClient) or a cluster (Cluster). Safe from many threads at once.
// Failures are Error values; a missing key is the error "redis: nil".
//
//   std::shared_ptr<redis::Commands> db = redis::Handle();   // see redis.h
//   auto user = db->Get("5f1e...");                    // Result<std::string>
//   if (!user) return user.error();                     // "redis: nil" when absent
//   if (auto err = db->Set("k", "v", std::chrono::seconds(60))) log(err.text());
//   auto n = db->Do({"HSET", "h", "f", "v"});           // any command; typed Reply
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/db/redis/reply.h"

namespace service::db::redis {

// The text of the error for a nil reply (a missing key).
inline constexpr std::string_view kNil = "redis: nil";
inline bool IsNil(const Error& err) { return err && err.text() == kNil; }

class Commands {
 public:
  virtual ~Commands() = default;

  // Runs one command given as its words. A server error reply becomes an
  // Error with the server's text ("WRONGTYPE ..."); a nil reply is a Reply
  // of type Nil, not an error.
  virtual Result<Reply> Do(std::vector<std::string> args) = 0;
  // Closes the handle's connections; later commands fail.
  virtual Error Close() = 0;

  // GET: the value, or the error "redis: nil" when the key does not exist.
  Result<std::string> Get(std::string_view key);
  // SET, with an expiry when ttl is above zero.
  Error Set(std::string_view key, std::string_view value,
            std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  // DEL: how many of the keys existed. In a cluster all keys must share a slot.
  Result<int64_t> Del(std::vector<std::string> keys);
  // PUBLISH: how many subscribers received the message.
  Result<int64_t> Publish(std::string_view channel, std::string_view message);
  Error Ping();
};

}  // namespace service::db::redis
