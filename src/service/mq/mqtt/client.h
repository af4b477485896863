#pragma once
// MqttClient: one MQTT 3.1.1 connection (Session, session.h). Subscriptions
// carry their own handler; every incoming message is handed to the handlers
// whose filter matches its topic. By default a handler runs on the client's
// own delivery thread, in arrival order: handlers must be quick and must never
// wait on anything slow, as the next message waits for them. With workers set,
// each call runs on a worker of a pool instead, and handlers of one topic may
// then run concurrently and in any order. Whatever a handler throws is logged
// and the messages go on.
//
// By default: QoS 0 and a clean session, so a message is gone once the broker
// sent it. With `durable` set: clean session off, QoS 1 subscriptions, and
// each message acknowledged only after its handlers have returned, on the
// delivery thread (workers is not used), so a message whose handler had not
// returned when the process or the connection died is delivered again on the
// next connection with the same client id.
//
//   ClientOptions o{.host = "mq", .client_id = "gateway-httpclient-host1", .durable = true};
//   auto c = MqttClient::Connect(o, [](const std::string& cause) { ... });
//   if (c) (*c)->Subscribe("data/pumpA", [](auto& topic, auto& payload) { Spool(payload); });
#include <chrono>
#include <cstddef>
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
  // A PINGREQ unanswered this long (at most keep_alive) is a lost connection.
  std::chrono::seconds ping_timeout{10};
  std::chrono::seconds connect_timeout{20};
  // Threads that run message handlers; 0 runs them on the delivery thread.
  int workers = 0;
  // At-least-once delivery (see above). Needs a client id the broker can keep
  // a session for.
  bool durable = false;
  // A larger packet from the broker ends the connection. Twice
  // the largest bus message the service is measured with (64 MiB).
  size_t max_packet_bytes = size_t{128} << 20;
  // Durable only: how long after connecting a message that no subscription
  // takes yet is held back for the subscriptions still to come.
  std::chrono::seconds unrouted_grace{60};
};

class MqttClient {
 public:
  // Connects and waits for the outcome.
  static Result<std::shared_ptr<MqttClient>> Connect(const ClientOptions& options,
                                                     LostHandler on_lost);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Subscribes with QoS 0 (durable: 1) and waits for the broker's acknowledgement.
  Error Subscribe(const std::string& topic, MessageHandler handler);
  // Unsubscribes and waits for the acknowledgement; the handler is dropped.
  Error Unsubscribe(const std::string& topic);
  // Publishes with QoS 0 (or 1: then completion waits for the broker's
  // PUBACK), not retained, and waits for completion.
  Error Publish(const std::string& topic, std::string_view payload, int qos = 0);
  // Sends DISCONNECT and closes the connection. Idempotent. `quiesce` is the
  // time allowed for work in progress; none is left, as every call above has
  // written what it sends before it returns.
  void Disconnect(std::chrono::milliseconds quiesce);
  bool IsConnected() const;

 private:
  struct Impl;
  explicit MqttClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::mq::mqtt
