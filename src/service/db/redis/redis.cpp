/*
 * Turns the redis.* settings into one process-wide client, single-node or cluster, and checks it
 * with a PING. Init fills one of the two handles and sets ClusterBool, which Handle reads to
 * choose between them. Nothing here locks, so Init must finish before other threads call Handle.
 */
#include "service/db/redis/redis.h"

#include <thread>

#include "service/base/host_port.h"
#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::db::redis {

std::shared_ptr<PoolClient> Client;
std::shared_ptr<Cluster> ClusterClient;
bool ClusterBool = false;
int64_t PoolSize = 0;

std::shared_ptr<Commands> Handle() {
  // With Redis off, ClusterBool stays false and Client null, so the result is null.
  if (ClusterBool) return ClusterClient;
  return Client;
}

PoolClient::Options ClientOptionsFromConfig() {
  PoolClient::Options o;
  o.host = config::GetString("redis.host");
  o.port = static_cast<int>(config::GetInt("redis.port"));
  o.username = config::GetString("redis.username");
  o.password = config::GetString("redis.password");
  o.db = config::GetInt("redis.db");
  const int64_t size = config::GetInt("redis.poolSize");
  // hardware_concurrency may return 0, hence the floor of 1: 8 threads give 80 connections, an
  // unknown count gives 10.
  o.pool_size = size > 0 ? static_cast<size_t>(size) : 10 * std::max(1u, std::thread::hardware_concurrency());
  o.dial_timeout = o.io_timeout = std::chrono::seconds(10);
  return o;
}

Cluster::Options ClusterOptionsFromConfig() {
  Cluster::Options o;
  o.seeds = {JoinHostPort(config::GetString("redis.host"), config::GetInt("redis.port"))};
  o.slot0_nodes = config::GetStringList("redis.clusterNode");
  o.username = config::GetString("redis.username");
  o.password = config::GetString("redis.password");
  o.pool_size_per_node = 10 * std::max(1u, std::thread::hardware_concurrency());
  return o;
}

void Init() {
  if (!config::GetBool("redis.enable")) return;
  // Kept as configured: a 0 stays 0 here, although the single-node pool then gets the computed
  // default.
  PoolSize = config::GetInt("redis.poolSize");
  ClusterBool = config::GetBool("redis.cluster");
  if (ClusterBool) {
    ClusterClient = Cluster::New(ClusterOptionsFromConfig());
    if (auto err = ClusterClient->Ping()) logger::Fatal("Redis Cluster客户端创建错误: " + err.text());
    return;
  }
  Client = PoolClient::New(ClientOptionsFromConfig());
  if (auto err = Client->Ping()) logger::Fatal("Redis 客户端创建错误: " + err.text());
}

void Close() {
  // Also the way out in cluster mode, where Client is null.
  if (!Client) return;
  if (auto err = Client->Close()) logger::Error("Redis关闭失败:" + err.text());
}

}  // namespace service::db::redis
