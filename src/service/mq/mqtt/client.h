#pragma once
// MqttClient: one MQTT 3.1.1 connection on Paho MQTT C++. Subscriptions carry
// their own handler; every incoming message is handed to the handlers whose
// filter matches its topic. By default a handler runs on the client's own
// delivery thread, in arrival order: handlers must be quick and must never
// wait on anything slow, as the next message waits for them. With workers set,
// each call runs on a worker of a pool instead, and handlers of one topic may
// then run concurrently and in any order. Whatever a handler throws is logged
// and the messages go on.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::mq::mqtt {

// Called with the topic and the payload of one message.
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
// Called once, on a client thread, when an established connection is lost.
using LostHandler = std::function<void(const std::string& cause)>;

struct ClientOptions {
  std::string host;
  int port = 1883;
  std::string client_id;
  // The user name is sent when not empty, and the password only along with it.
  std::string username;
  std::string password;
  std::chrono::seconds keep_alive{60};
  std::chrono::seconds connect_timeout{20};
  // Threads that run message handlers; 0 runs them on the delivery thread.
  int workers = 0;
};

// "tcp://host:port"
std::string BrokerAddress(std::string_view host, int port);

class MqttClient {
 public:
  // Connects and waits for the outcome.
  static Result<std::shared_ptr<MqttClient>> Connect(const ClientOptions& options,
                                                     LostHandler on_lost);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Subscribes with QoS 0 and waits for the broker's acknowledgement.
  Error Subscribe(const std::string& topic, MessageHandler handler);
  // Unsubscribes and waits for the acknowledgement; the handler is dropped.
  Error Unsubscribe(const std::string& topic);
  // Publishes with QoS 0, not retained, and waits for completion.
  Error Publish(const std::string& topic, std::string_view payload);
  // Disconnects, allowing `quiesce` for work in progress. Idempotent.
  void Disconnect(std::chrono::milliseconds quiesce);
  bool IsConnected() const;

 private:
  struct Impl;
  explicit MqttClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::mq::mqtt
