#include "service/mq/mqtt/mqtt.h"

#include <chrono>

#include "service/cluster/cluster.h"
#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::mq::mqtt {

std::shared_ptr<MqttClient> Client;
std::string Topic = "data/";

ClientOptions OptionsFromConfig() {
  ClientOptions o;
  o.host = config::GetString("mqtt.host");
  o.port = static_cast<int>(config::GetInt("mqtt.port"));
  o.username = config::GetString("mqtt.username");
  o.password = config::GetString("mqtt.password");
  // Spooling takes each message at least once: the broker keeps a session
  // for a client id that stays the same across restarts. The built-in
  // default id is random, so it gives way to one made from the host name.
  o.durable = config::GetString("delivery.mode") == "spool";
  std::string id = config::GetString("mqtt.clientId");
  if (o.durable && !config::IsSetByOperator("mqtt.clientId")) id = "gateway-httpclient-" + cluster::HostName();
  // A broker drops a session when another connects with the same id, so
  // replicas sharing one id each add "-" and their index.
  auto place = cluster::FromConfig();
  o.client_id = cluster::Suffixed(id, place ? *place : cluster::Place{});
  return o;
}

void Init() {
  if (!config::GetBool("mqtt.enable")) return;
  Topic = config::GetString("mqtt.topic");
  auto client = MqttClient::Connect(OptionsFromConfig(), [](const std::string& cause) {
    logger::Fatal("MQTT Lost Handler错误: " + cause);
  });
  if (!client) logger::Fatal("MQTT 客户端创建错误: " + client.error().text());
  Client = std::move(client).value();
  // Static destructors at the end of the process must not tear the client
  // down under threads that may still use it, so the process keeps one
  // reference until it ends.
  static auto* const keep_alive = new std::shared_ptr<MqttClient>(Client);
  (void)keep_alive;
}

void Close() {
  if (Client) Client->Disconnect(std::chrono::milliseconds(250));
}

}  // namespace service::mq::mqtt
