/*
 * Holds the table of configuration key names and answers whether a given name refers to one of
 * them. NamesSetting tests the name against the fixed table first, then against the store's
 * default keys, and accepts a whole key or just its section. The comparison ignores ASCII case, so
 * the table keeps its mixed-case spelling while callers may pass upper-case names.
 */
#include "service/config/keys.h"

#include "service/config/config.h"

namespace service::config {
namespace {

// Each entry views a string literal, so the span from Keys() stays valid for the whole run.
// NamesSetting recognises the full name of a key left out here only if that key has a default.
constexpr std::string_view kKeys[] = {
    "log.level", "log.file",
    "data.action", "data.mqApiEnable",
    "influx.enable", "influx.host", "influx.port", "influx.udpPort", "influx.username", "influx.password",
    "influx.mode", "influx.db",
    "mongo.enable", "mongo.username", "mongo.password", "mongo.host", "mongo.port", "mongo.db", "mongo.adminDb",
    "mongo.poolSize",
    "redis.enable", "redis.host", "redis.port", "redis.username", "redis.password", "redis.db", "redis.poolSize",
    "redis.cluster", "redis.clusterNode",
    "db.enable", "db.dialect", "db.url", "db.maxIdleConn", "db.maxOpenConn",
    "taos.enable", "taos.host", "taos.port", "taos.username", "taos.password", "taos.db", "taos.maxIdleConn",
    "taos.maxOpenConn", "taos.token", "taos.httpPort", "taos.httpProto",
    "mqtt.enable", "mqtt.host", "mqtt.port", "mqtt.apiPort", "mqtt.username", "mqtt.password", "mqtt.topic",
    "mqtt.clientId",
    "rabbit.enable", "rabbit.host", "rabbit.port", "rabbit.apiPort", "rabbit.username", "rabbit.password",
    "rabbit.vhost", "rabbit.routingKey", "rabbit.queue",
    "traefik.host", "traefik.port", "traefik.enable", "traefik.schema", "traefik.appKey", "traefik.appSecret",
    "service.host", "service.port", "service.enable", "service.rpcEnable", "service.rpcPort", "service.pprofEnable",
    "service.pprofPort", "service.readHeaderTimeout", "service.readTimeout", "service.idleTimeout",
    "service.maxConnections", "service.maxBodyBytes", "service.maxHeaderBytes", "service.maxBufferedBytes",
    "service.maxDebugCalls",
    "cache.enable", "cache.maxSnapshotBytes",
    "gateway.keepAlive", "gateway.concurrency",
    "delivery.mode", "delivery.dir", "delivery.sync", "delivery.maxBytes", "delivery.maxAge",
    "cluster.replicas", "cluster.index",
    "auth.middleware", "auth.secret", "auth.serviceNetworks",
};

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `name` is the key or the section of `key`.
bool Names(std::string_view name, std::string_view key) {
  if (EqualFold(name, key)) return true;
  // For the name "MQTT" and the key "mqtt.enable" the full comparison fails, but the part before
  // the first dot matches. "MQT" matches neither, as the section must match whole.
  size_t dot = key.find('.');
  return dot != std::string_view::npos && EqualFold(name, key.substr(0, dot));
}

}  // namespace

std::span<const std::string_view> Keys() { return kKeys; }

bool NamesSetting(std::string_view name) {
  // An empty name would otherwise match the section of a default key that starts with a dot.
  if (name.empty()) return false;
  for (std::string_view key : kKeys)
    if (Names(name, key)) return true;
  for (const std::string& key : DefaultKeys())
    if (Names(name, key)) return true;
  return false;
}

}  // namespace service::config
