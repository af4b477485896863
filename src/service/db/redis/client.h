#pragma once
// PoolClient: the single-node Redis client, a pool of connections to one
// server. Making it sends nothing; connections are dialled on first use.
//
//   PoolClient::Options o;
//   o.host = "127.0.0.1";
//   o.password = "s3cr@t";
//   o.db = 3;
//   auto client = PoolClient::New(o);
//   if (auto err = client->Ping()) fail(err);
//   auto v = client->Get("key");
#include <memory>

#include "service/db/redis/commands.h"
#include "service/db/redis/pool.h"

namespace service::db::redis {

class PoolClient final : public Commands {
 public:
  struct Options {
    std::string host;
    int port = 6379;
    std::string username;
    std::string password;
    int64_t db = 0;
    size_t pool_size = 100;
    std::chrono::milliseconds dial_timeout{10000};
    std::chrono::milliseconds io_timeout{10000};
  };

  static std::shared_ptr<PoolClient> New(const Options& options);
  explicit PoolClient(const Options& options);

  Result<Reply> Do(std::vector<std::string> args) override;
  Error Close() override;

  Pool& pool() { return pool_; }

 private:
  Pool pool_;
};

}  // namespace service::db::redis
