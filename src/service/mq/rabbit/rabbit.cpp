#include "service/mq/rabbit/rabbit.h"

#include <fmt/format.h>

#include "service/cluster/cluster.h"
#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::mq::rabbit {

std::shared_ptr<AmqpChannel> Channel;
std::string RoutingKey = "data.";
std::string Queue;
bool ManualAck = false;
std::shared_ptr<ManagementClient> ApiClient;

namespace {
// Internal: the connection under Channel.
std::shared_ptr<AmqpConnection> conn;

// The program refuses to start with a bad place before it connects anything.
cluster::Place ThisReplica() {
  auto place = cluster::FromConfig();
  return place ? *place : cluster::Place{};
}
}  // namespace

ConnectOptions OptionsFromConfig() {
  ConnectOptions o;
  o.host = config::GetString("rabbit.host");
  o.port = static_cast<int>(config::GetInt("rabbit.port"));
  o.username = config::GetString("rabbit.username");
  o.password = config::GetString("rabbit.password");
  o.vhost = config::GetString("rabbit.vhost");
  return o;
}

// Replicas must not share a configured queue: the broker would split the
// deliveries between them. Each takes the name plus "-" and its index.
std::string QueueFromConfig() {
  return cluster::Suffixed(config::GetString("rabbit.queue"), ThisReplica());
}

void Init() {
  if (!config::GetBool("rabbit.enable")) return;
  Queue = QueueFromConfig();
  RoutingKey = config::GetString("rabbit.routingKey");
  ManualAck = config::GetString("delivery.mode") == "spool";
  // The credentials go to the PLAIN login as they are, never through an
  // address, so a password holding "/", "?" or "#" works like any other.
  auto c = AmqpConnection::Dial(OptionsFromConfig());
  if (!c) logger::Fatal("Rabbit客户端创建错误: " + c.error().text());
  conn = std::move(c).value();
  auto ch = conn->OpenChannel();
  if (!ch) logger::Fatal("Rabbit Channel创建错误: " + ch.error().text());
  Channel = std::move(ch).value();
  // Kept until the process ends: exit() from another thread must not run the
  // connection's destructor under its own worker threads.
  static auto* const keep_alive = new std::shared_ptr<AmqpConnection>(conn);
  (void)keep_alive;
}

void InitApi() {
  if (!config::GetBool("data.mqApiEnable")) return;
  const std::string action = config::GetString("data.action");
  std::string host, user, pass;
  int64_t port = 0;
  if (action == "mqtt") {
    host = config::GetString("mqtt.host");
    port = config::GetInt("mqtt.apiPort");
    user = config::GetString("mqtt.username");
    pass = config::GetString("mqtt.password");
  } else if (action == "rabbit") {
    host = config::GetString("rabbit.host");
    port = config::GetInt("rabbit.apiPort");
    user = config::GetString("rabbit.username");
    pass = config::GetString("rabbit.password");
  }
  auto client = NewManagementClient(fmt::format("http://{}:{}", host, port), user, pass);
  if (!client) logger::Fatal("Rabbit Api 客户端创建错误: " + client.error().text());
  ApiClient = std::move(client).value();
}

void Close() {
  if (Channel && conn && !conn->IsClosed()) {
    if (Error e = Channel->Close()) logger::Error("关闭RabbitMQ channel错误 " + e.text());
  }
  if (conn && !conn->IsClosed()) {
    if (Error e = conn->Close()) logger::Error("关闭RabbitMQ connect错误 " + e.text());
  }
}

}  // namespace service::mq::rabbit
