#pragma once
// The built-in defaults of every configuration key the service reads.
#include <cstdint>
#include <string>

#include "service/base/error.h"

namespace service::config {

// Default host names: the service names of a container deployment in which
// every backing service runs beside this one on one network.
inline constexpr const char* kDefaultInfluxHost = "influxdb";
inline constexpr const char* kDefaultMongoHost = "mongodb";
inline constexpr const char* kDefaultRedisHost = "redis";
inline constexpr const char* kDefaultTaosHost = "tdengine";
inline constexpr const char* kDefaultMqttHost = "mqtt";
inline constexpr const char* kDefaultRabbitHost = "rabbitmq";
inline constexpr const char* kDefaultTraefikHost = "traefik";

// Largest entity cache snapshot that is decoded (cache.maxSnapshotBytes).
inline constexpr int64_t kDefaultMaxSnapshotBytes = int64_t{512} << 20;

// Sets every default of the key table; mqtt.clientId gets a fresh random
// UUID. Fails only when no random bytes can be drawn.
Error SetKeyTableDefaults();

// A version-4 UUID in its 36-character lower-case form.
Result<std::string> NewUuid4();

}  // namespace service::config
