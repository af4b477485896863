#include "service/config/defaults.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "service/config/config.h"

namespace service::config {

Result<std::string> NewUuid4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("uuid: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

Error SetKeyTableDefaults() {
  auto client_id = NewUuid4();
  if (!client_id) return client_id.error();

  SetDefault("log.level", "ERROR");

  SetDefault("data.action", "mqtt");
  SetDefault("data.mqApiEnable", false);

  SetDefault("influx.enable", false);
  SetDefault("influx.host", kDefaultInfluxHost);
  SetDefault("influx.port", 8086);
  SetDefault("influx.udpPort", 8089);
  SetDefault("influx.username", "admin");
  SetDefault("influx.mode", "http");
  SetDefault("influx.db", "tsdb");

  SetDefault("mongo.enable", false);
  SetDefault("mongo.username", "root");
  SetDefault("mongo.host", kDefaultMongoHost);
  SetDefault("mongo.port", 27017);
  SetDefault("mongo.db", "iot");
  SetDefault("mongo.adminDb", "admin");
  SetDefault("mongo.poolSize", 10);

  SetDefault("redis.enable", false);
  SetDefault("redis.host", kDefaultRedisHost);
  SetDefault("redis.port", 6379);
  SetDefault("redis.username", "");
  SetDefault("redis.db", 0);
  SetDefault("redis.poolSize", 100);
  SetDefault("redis.cluster", false);

  SetDefault("db.enable", false);
  SetDefault("db.dialect", "");
  SetDefault("db.url", "");
  SetDefault("db.maxIdleConn", 10);
  SetDefault("db.maxOpenConn", 20);

  SetDefault("taos.enable", false);
  SetDefault("taos.host", kDefaultTaosHost);
  SetDefault("taos.port", 0);
  SetDefault("taos.username", "root");
  SetDefault("taos.db", "tsdb");
  SetDefault("taos.maxIdleConn", 10);
  SetDefault("taos.maxOpenConn", 20);
  SetDefault("taos.httpPort", 6041);
  SetDefault("taos.httpProto", "http");

  SetDefault("mqtt.enable", false);
  SetDefault("mqtt.host", kDefaultMqttHost);
  SetDefault("mqtt.port", 1883);
  SetDefault("mqtt.apiPort", 15672);
  SetDefault("mqtt.username", "admin");
  SetDefault("mqtt.topic", "data/");
  SetDefault("mqtt.clientId", *client_id);

  SetDefault("rabbit.enable", false);
  SetDefault("rabbit.host", kDefaultRabbitHost);
  SetDefault("rabbit.port", 5672);
  SetDefault("rabbit.apiPort", 15672);
  SetDefault("rabbit.username", "admin");
  SetDefault("rabbit.vhost", "");
  SetDefault("rabbit.routingKey", "data.");
  SetDefault("rabbit.queue", "");

  SetDefault("traefik.host", kDefaultTraefikHost);
  SetDefault("traefik.port", 80);
  SetDefault("traefik.enable", false);
  SetDefault("traefik.schema", "http");

  SetDefault("service.port", 9000);
  SetDefault("service.enable", false);
  SetDefault("service.rpcEnable", false);
  SetDefault("service.rpcPort", 9010);
  SetDefault("service.pprofEnable", false);
  SetDefault("service.pprofPort", 19000);
  // Limits of the HTTP server (seconds, bytes, counts) and of the debug route.
  SetDefault("service.readHeaderTimeout", 10);
  SetDefault("service.readTimeout", 60);
  SetDefault("service.idleTimeout", 60);
  SetDefault("service.maxConnections", 4096);
  SetDefault("service.maxBodyBytes", int64_t{32} << 20);
  SetDefault("service.maxHeaderBytes", int64_t{1} << 20);
  SetDefault("service.maxBufferedBytes", int64_t{256} << 20);
  SetDefault("service.maxDebugCalls", 64);

  // Each gateway keeps its connections alive between payloads.
  SetDefault("gateway.keepAlive", false);
  // Replicas sharing the gateways; cluster.index has no default (the number
  // ending the host name is taken).
  SetDefault("cluster.replicas", 1);
  // Requests of one gateway in flight at once (payloads of different nodes).
  SetDefault("gateway.concurrency", 1);
  // "drop" forwards at most once; "spool" keeps every payload on disk until
  // its endpoint took it (retries, dead letters).
  SetDefault("delivery.mode", "drop");
  SetDefault("delivery.dir", "./spool");
  SetDefault("delivery.sync", "normal");
  SetDefault("delivery.maxBytes", int64_t{1} << 30);
  SetDefault("delivery.maxAge", 86'400);
  SetDefault("cache.enable", true);
  SetDefault("cache.maxSnapshotBytes", kDefaultMaxSnapshotBytes);
  SetDefault("auth.middleware", false);
  // Peers whose "Request-Type: service" calls need no token: loopback and the
  // private ranges, where the platform's own services run.
  SetDefault("auth.serviceNetworks",
             "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7,fe80::/10");
  return {};
}

}  // namespace service::config
