#pragma once
// The process-wide MongoDB handles. Init connects when mongo.enable is set and
// ends the process with a fatal line when the client cannot be made, cannot
// connect or does not answer a ping. The handles are written once by Init,
// before other threads use them, and only read afterwards.
//
//   namespace mongo = service::db::mongo;
//   if (!mongo::Database) return Error("mongo off");
//   mongo::AggregateOptions opts;
//   opts.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
//   auto cursor = mongo::Database->Aggregate("model", pipeline, opts);   // see client.h
#include <memory>
#include <string>

#include "service/db/mongo/client.h"
#include "service/db/mongo/codec.h"
#include "service/db/mongo/uri.h"
#include "service/db/mongo/value.h"

namespace service::db::mongo {

// The connection pool of the process; null when MongoDB is not enabled.
extern std::shared_ptr<MongoClient> Client;
// The database named DB; null when MongoDB is not enabled.
extern std::shared_ptr<MongoDatabase> Database;
// mongo.db, "iot" until Init reads it.
extern std::string DB;

// When mongo.enable: fatal "Mongo客户端创建错误: %s", "Mongo客户端连接错误: %s"
// or "Mongo客户端 Ping 错误: %s" when the client cannot be made, connect or ping.
void Init();
// Disconnects Client ("Mongo关闭失败:%s" at error level on failure).
void Close();

// The connection string and pool options Init derives from the mongo.* settings.
std::string ConnectionStringFromConfig();
PoolOptions PoolOptionsFromConfig();

}  // namespace service::db::mongo
