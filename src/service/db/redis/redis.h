#pragma once
// The process-wide Redis handles. Init connects when redis.enable is set and
// ends the process with a fatal line when the first PING fails. The handles
// are written once by Init, before other threads use them, and only read
// afterwards; users never close or replace them.
//
//   #include "service/db/redis/redis.h"
//   namespace redis = service::db::redis;
//   std::shared_ptr<redis::Commands> db = redis::Handle();   // null: Redis off
//   auto value = db->Get(key);
//   if (!value) {
//     if (redis::IsNil(value.error())) ...;                   // "redis: nil"
//     return value.error();
//   }
#include <cstdint>
#include <memory>

#include "service/db/redis/client.h"
#include "service/db/redis/cluster.h"

namespace service::db::redis {

// Set in single-node mode; null otherwise.
extern std::shared_ptr<PoolClient> Client;
// Set in cluster mode; null otherwise.
extern std::shared_ptr<Cluster> ClusterClient;
// redis.cluster: users pick ClusterClient when true, Client otherwise.
extern bool ClusterBool;
// redis.poolSize.
extern int64_t PoolSize;

// The handle users run commands on: ClusterClient when ClusterBool, Client
// otherwise; null when Redis is not enabled.
std::shared_ptr<Commands> Handle();

// When redis.enable: makes the client of the configured mode and PINGs it
// (fatal "Redis Cluster客户端创建错误: %s" / "Redis 客户端创建错误: %s").
void Init();
// Closes Client ("Redis关闭失败:%s" at error level on failure). The cluster
// client stays open until the process ends.
void Close();

// The options Init derives from the redis.* settings.
PoolClient::Options ClientOptionsFromConfig();
Cluster::Options ClusterOptionsFromConfig();

}  // namespace service::db::redis
