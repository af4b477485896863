#include "service/db/redis/client.h"

namespace service::db::redis {
namespace {

DialOptions ToDial(const PoolClient::Options& o) {
  return DialOptions{o.host, o.port, o.username, o.password, o.db, o.dial_timeout, o.io_timeout};
}

}  // namespace

std::shared_ptr<PoolClient> PoolClient::New(const Options& options) {
  return std::make_shared<PoolClient>(options);
}

// A caller waits for a free connection as long as a command may take, and a
// second more.
PoolClient::PoolClient(const Options& o)
    : pool_(ToDial(o), o.pool_size, o.io_timeout + std::chrono::seconds(1)) {}

Result<Reply> PoolClient::Do(std::vector<std::string> args) {
  auto conn = pool_.Get();
  if (!conn) return conn.error();
  auto reply = (*conn)->Command(args);
  if (!reply) return reply.error();
  if (reply->is_error()) return Error(reply->str());
  return reply;
}

Error PoolClient::Close() {
  pool_.Close();
  return {};
}

}  // namespace service::db::redis
