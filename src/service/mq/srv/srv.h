#pragma once
// The realtime subscription service: subscribes one node's data on the bus
// that DataAction selects and hands every payload to a handler; it also
// cancels such subscriptions and publishes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::mq::srv {

// The selected bus, copied from data.action at start-up: exactly "rabbit"
// selects RabbitMQ, anything else MQTT.
extern std::string DataAction;
// Records the selected bus; called once at start-up with data.action.
void SetDataAction(std::string action);

// Called with the MQTT topic or the RabbitMQ routing key, and the payload.
using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

class MQService {
 public:
  virtual ~MQService() = default;
  virtual Error Publish(const std::string& topic, std::string_view payload) = 0;
  virtual Error Consume(const std::string& topic, Handler handler) = 0;
  virtual Error UnSub(const std::string& topic) = 0;
  virtual Error UnSubUid(const std::string& uid) = 0;
};

// MQTT through the process-wide client; no state of its own.
class mqttService : public MQService {
 public:
  // Subscribes with QoS 0 (spooling: 1) and waits for the acknowledgement.
  Error Consume(const std::string& topic, Handler handler) override;
  // Unsubscribes and waits for the acknowledgement.
  Error UnSub(const std::string& topic) override;
  // Unsubscribes Topic + uid.
  Error UnSubUid(const std::string& uid) override;
  // QoS 0, not retained; waits for completion.
  Error Publish(const std::string& topic, std::string_view payload) override;
};

// RabbitMQ through the process-wide channel.
class rabbitService : public MQService {
 public:
  rabbitService(std::string queue, std::string exchange)
      : queue(std::move(queue)), exchange(std::move(exchange)) {}

  // Declares the queue and the exchange, binds them with the routing key
  // topic, sets prefetch 1 and consumes with topic as the consumer tag. The
  // first failing step ends the call; earlier steps are not undone. With
  // rabbit::ManualAck (spooling) each delivery is acknowledged once the
  // handler has returned, with prefetch 20; a delivery whose handler had not
  // returned when the channel closed is delivered again by the broker.
  Error Consume(const std::string& topic, Handler handler) override;
  // Cancels the consumer tagged `consume` without waiting for the broker.
  Error UnSub(const std::string& consume) override;
  // Cancels the consumer RoutingKey + uid the same way.
  Error UnSubUid(const std::string& uid) override;
  // To exchange with routing key topic: content type "text/plain", delivery mode 1.
  Error Publish(const std::string& topic, std::string_view payload) override;

  std::string queue;
  std::string exchange;
};

std::shared_ptr<rabbitService> NewRabbitService(std::string queue, std::string exchange);

// Subscribes node uid on the selected bus (MQTT: Topic + uid; RabbitMQ:
// exchange "data", routing key RoutingKey + uid, queue Queue or "queue" + 10
// random characters). The error is the bus's, unchanged.
Error DefaultRealtimeUidDataHandler(const std::string& uid, Handler handler);

}  // namespace service::mq::srv
