#include "service/config/defaults.h"

#include <gtest/gtest.h>

#include <regex>

#include "service/config/config.h"

namespace service::config {
namespace {

TEST(Defaults, EveryKeyOfTheTableReadsItsDefault) {
  Reset();
  ASSERT_FALSE(SetKeyTableDefaults());
  const std::vector<std::pair<std::string, std::string>> text = {
      {"log.level", "ERROR"}, {"log.file", ""}, {"data.action", "mqtt"}, {"influx.username", "admin"},
      {"influx.password", ""}, {"influx.mode", "http"}, {"influx.db", "tsdb"}, {"mongo.username", "root"},
      {"mongo.db", "iot"}, {"mongo.adminDb", "admin"}, {"redis.username", ""}, {"db.dialect", ""},
      {"db.url", ""}, {"taos.username", "root"}, {"taos.db", "tsdb"}, {"taos.token", ""},
      {"taos.httpProto", "http"}, {"mqtt.username", "admin"}, {"mqtt.topic", "data/"},
      {"rabbit.username", "admin"}, {"rabbit.vhost", ""}, {"rabbit.routingKey", "data."}, {"rabbit.queue", ""},
      {"traefik.schema", "http"}, {"traefik.appKey", ""}, {"service.host", ""},
      {"influx.host", "influxdb"}, {"mongo.host", "mongodb"}, {"redis.host", "redis"}, {"taos.host", "tdengine"},
      {"mqtt.host", "mqtt"}, {"rabbit.host", "rabbitmq"}, {"traefik.host", "traefik"}};
  for (const auto& [k, v] : text) EXPECT_EQ(GetString(k), v) << k;
  const std::vector<std::pair<std::string, int64_t>> ints = {
      {"influx.port", 8086}, {"influx.udpPort", 8089}, {"mongo.port", 27017}, {"mongo.poolSize", 10},
      {"redis.port", 6379}, {"redis.db", 0}, {"redis.poolSize", 100}, {"db.maxIdleConn", 10},
      {"db.maxOpenConn", 20}, {"taos.port", 0}, {"taos.maxIdleConn", 10}, {"taos.maxOpenConn", 20},
      {"taos.httpPort", 6041}, {"mqtt.port", 1883}, {"mqtt.apiPort", 15672}, {"rabbit.port", 5672},
      {"rabbit.apiPort", 15672}, {"traefik.port", 80}, {"service.port", 9000}, {"service.rpcPort", 9010},
      {"service.pprofPort", 19000}, {"cache.maxSnapshotBytes", 512 << 20}, {"cluster.replicas", 1}};
  for (const auto& [k, v] : ints) EXPECT_EQ(GetInt(k), v) << k;
  for (std::string k : {"data.mqApiEnable", "influx.enable", "mongo.enable", "redis.enable", "redis.cluster",
                        "db.enable", "taos.enable", "mqtt.enable", "rabbit.enable", "traefik.enable",
                        "service.enable", "service.rpcEnable", "service.pprofEnable", "auth.middleware",
                        "gateway.keepAlive"}) {
    EXPECT_FALSE(GetBool(k)) << k;
    EXPECT_TRUE(IsSet(k)) << k;
  }
  EXPECT_TRUE(GetBool("cache.enable"));
  EXPECT_TRUE(GetStringList("redis.clusterNode").empty());
  Reset();
}

TEST(Defaults, ClientIdIsAFreshLowerCaseUuid4) {
  Reset();
  ASSERT_FALSE(SetKeyTableDefaults());
  std::string first = GetString("mqtt.clientId");
  ASSERT_FALSE(SetKeyTableDefaults());
  std::string second = GetString("mqtt.clientId");
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
  EXPECT_TRUE(std::regex_match(second, uuid4)) << second;
  EXPECT_NE(first, second);
  Reset();
}

}  // namespace
}  // namespace service::config
