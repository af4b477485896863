#include "service/db/influx/influx.h"

#include "service/base/host_port.h"
#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::db::influx {

std::shared_ptr<HttpClient> Client;
std::shared_ptr<UdpClient> UDPClient;
std::string DB = "tsdb";
std::string Mod = "http";

void Init() {
  if (!config::GetBool("influx.enable")) return;
  const std::string host = config::GetString("influx.host");
  const int64_t port = config::GetInt("influx.port");
  const int64_t udp_port = config::GetInt("influx.udpPort");
  Mod = config::GetString("influx.mode");
  DB = config::GetString("influx.db");
  // The host goes in as configured (an IPv6 literal in brackets), so a host
  // with characters no address may hold makes the address fail to parse.
  auto client = HttpClient::New("http://" + JoinHostPort(host, port), config::GetString("influx.username"),
                                config::GetString("influx.password"));
  if (!client) logger::Fatal("Influx HTTP客户端创建错误: " + client.error().text());
  Client = std::move(client).value();
  if (Mod == "udp") {
    auto udp = UdpClient::New(host, udp_port);
    if (!udp) logger::Fatal("Influx UDP客户端创建错误: " + udp.error().text());
    UDPClient = std::move(udp).value();
  }
}

void Close() {
  if (Client) {
    if (auto err = Client->Close()) logger::Error("Influx关闭失败 " + err.text());
  }
  if (UDPClient) {
    if (auto err = UDPClient->Close()) logger::Error("Influx UDP关闭失败 " + err.text());
  }
}

}  // namespace service::db::influx
