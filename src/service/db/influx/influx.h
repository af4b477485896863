#pragma once
// The process-wide InfluxDB handles. Init makes them when influx.enable is
// set: the HTTP client always (nothing is sent), the UDP writer when
// influx.mode is exactly "udp". Written once during start-up, read afterwards.
//
//   namespace influx = service::db::influx;
//   if (influx::UDPClient) influx::UDPClient->Write({point});
//   else if (influx::Client) influx::Client->Write(influx::DB, {point});
#include <memory>
#include <string>

#include "service/db/influx/http_client.h"
#include "service/db/influx/udp_client.h"

namespace service::db::influx {

// Null when InfluxDB is not enabled.
extern std::shared_ptr<HttpClient> Client;
// Null unless InfluxDB is enabled in mode "udp".
extern std::shared_ptr<UdpClient> UDPClient;
// influx.db, "tsdb" until Init reads it.
extern std::string DB;
// influx.mode, "http" until Init reads it.
extern std::string Mod;

// Fatal "Influx HTTP客户端创建错误: %s" / "Influx UDP客户端创建错误: %s".
void Init();
// Closes both clients; failures are logged at error level
// ("Influx关闭失败 %s", "Influx UDP关闭失败 %s").
void Close();

}  // namespace service::db::influx
