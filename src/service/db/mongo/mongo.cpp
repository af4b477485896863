#include "service/db/mongo/mongo.h"

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::db::mongo {

std::shared_ptr<MongoClient> Client;
std::shared_ptr<MongoDatabase> Database;
std::string DB = "iot";

std::string ConnectionStringFromConfig() {
  return ConnectionString(config::GetString("mongo.username"), config::GetString("mongo.password"),
                          config::GetString("mongo.host"), config::GetInt("mongo.port"),
                          config::GetString("mongo.adminDb"));
}

PoolOptions PoolOptionsFromConfig() {
  PoolOptions o;
  o.max_pool_size = static_cast<int32_t>(config::GetInt("mongo.poolSize"));
  o.heartbeat = std::chrono::seconds(30);
  o.max_idle = std::chrono::seconds(30);
  return o;
}

void Init() {
  if (!config::GetBool("mongo.enable")) return;
  DB = config::GetString("mongo.db");
  auto client = MongoClient::New(ConnectionStringFromConfig(), PoolOptionsFromConfig());
  if (!client) logger::Fatal("Mongo客户端创建错误: " + client.error().text());
  Client = std::move(client).value();
  if (auto err = Client->Connect(std::chrono::seconds(30))) logger::Fatal("Mongo客户端连接错误: " + err.text());
  if (auto err = Client->Ping()) logger::Fatal("Mongo客户端 Ping 错误: " + err.text());
  Database = Client->Database(DB);
}

void Close() {
  if (!Client) return;
  if (auto err = Client->Disconnect()) logger::Error("Mongo关闭失败:" + err.text());
}

}  // namespace service::db::mongo
