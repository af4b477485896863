#pragma once
// The settings of TDengine's REST interface, read at every start whatever
// taos.enable says. Only held: nothing here sends a request. The token is a
// secret: never log it.
//
//   service::db::taos::rest::Init();
//   const auto& s = service::db::taos::rest::Get();
//   std::string url = s.proto + "://" + s.host + ":" + std::to_string(s.port) + "/rest/sql/" + s.DB;
#include <cstdint>
#include <string>

namespace service::db::taos::rest {

struct Settings {
  std::string host;   // taos.host
  int64_t port = 0;   // taos.httpPort
  std::string token;  // taos.token
  std::string DB;     // taos.db
  std::string proto;  // taos.httpProto
};

void Init();
// The settings Init read (empty before it).
const Settings& Get();

}  // namespace service::db::taos::rest
