/*
 * Copies five taos.* settings into one unguarded object; Init must finish before other threads
 * call Get, whose reference also sees any later Init.
 */
#include "service/db/taos/rest/rest.h"

#include "service/config/config.h"

namespace service::db::taos::rest {
namespace {
Settings settings;
}

void Init() {
  settings.host = config::GetString("taos.host");
  settings.port = config::GetInt("taos.httpPort");
  settings.token = config::GetString("taos.token");
  settings.DB = config::GetString("taos.db");
  settings.proto = config::GetString("taos.httpProto");
}

const Settings& Get() { return settings; }

}  // namespace service::db::taos::rest
