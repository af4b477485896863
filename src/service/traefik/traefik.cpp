/*
 * Copies six configuration values into namespace-level variables without any locking, so Init has
 * to finish before other threads read them.
 */
#include "service/traefik/traefik.h"

#include "service/config/config.h"

namespace service::traefik {

void Init() {
  Host = config::GetString("traefik.host");
  Port = config::GetInt("traefik.port");
  Enable = config::GetBool("traefik.enable");
  Proto = config::GetString("traefik.schema");
  AppKey = config::GetString("traefik.appKey");
  AppSecret = config::GetString("traefik.appSecret");
}

}  // namespace service::traefik
