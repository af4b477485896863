#pragma once
// The platform-gateway settings: where the platform's REST API is reached and
// with which application key. Written once by Init during start-up, before any
// platform client exists, and only read afterwards.
#include <cstdint>
#include <string>

namespace service::traefik {

inline std::string Host;       // traefik.host: host of the API gateway
inline int64_t Port = 0;       // traefik.port: port of the API gateway
inline bool Enable = false;    // traefik.enable: true routes through the API gateway
inline std::string Proto;      // traefik.schema: URL scheme of every request
inline std::string AppKey;     // traefik.appKey: key of the token exchange
inline std::string AppSecret;  // traefik.appSecret: secret of the token exchange; never logged

// Reads the six settings from the configuration store.
void Init();

}  // namespace service::traefik
