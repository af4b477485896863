#pragma once
// AmqpConnection: one AMQP 0-9-1 connection on rabbitmq-c. The library is not
// thread-safe, so one owner thread performs every command on the connection,
// in the order they are asked for, and reads what the broker sends between
// them. Each consumer's deliveries go to that consumer's own in-order task (a
// strand on a shared worker pool): one consumer's deliveries never overlap,
// different consumers run side by side, and no consumer costs a thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::mq::rabbit {

// Called with the routing key and the body of one delivery.
using DeliveryHandler = std::function<void(const std::string& routing_key, const std::string& body)>;

struct ConnectOptions {
  std::string host;
  int port = 5672;
  std::string username;
  std::string password;  // handed to PLAIN as it is: no address, no escaping
  std::string vhost;     // empty selects the default virtual host "/"
  std::chrono::seconds connect_timeout{30};
  int heartbeat_seconds = 10;
  // Threads that run delivery handlers.
  int workers = 16;
};

struct PublishProperties {
  std::string content_type;
  uint8_t delivery_mode = 0;  // 0: not sent; 1 transient; 2 persistent
};

class AmqpChannel;

class AmqpConnection : public std::enable_shared_from_this<AmqpConnection> {
 public:
  // Opens the socket and logs in; the error is the socket's or the broker's.
  static Result<std::shared_ptr<AmqpConnection>> Dial(const ConnectOptions& options);
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  Result<std::shared_ptr<AmqpChannel>> OpenChannel();
  // Closes the connection (connection.close); later commands fail.
  Error Close();
  bool IsClosed() const;

 private:
  friend class AmqpChannel;
  struct Impl;
  explicit AmqpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One channel of a connection. Every method runs on the connection's owner
// thread and returns the broker's or the connection's error.
class AmqpChannel {
 public:
  AmqpChannel(std::shared_ptr<AmqpConnection> conn, uint16_t id) : conn_(std::move(conn)), id_(id) {}

  // The name the broker answers with (it makes one up for an empty name).
  Result<std::string> QueueDeclare(const std::string& name, bool durable, bool auto_delete,
                                   bool exclusive);
  Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                        bool auto_delete, bool internal);
  Error QueueBind(const std::string& queue, const std::string& routing_key,
                  const std::string& exchange);
  Error Qos(uint16_t prefetch_count, uint32_t prefetch_size, bool global);
  // Starts a consumer (waiting for consume-ok); its deliveries reach handler
  // one after another until it is cancelled or the channel closes. Without
  // auto_ack each delivery is acknowledged (basic.ack, through the owner
  // thread) once its handler has returned, even by throwing; one whose
  // handler had not returned when the channel or the connection closed stays
  // unacknowledged, and the broker delivers it again. The channel's Qos
  // bounds how many deliveries wait for their acknowledgement at once.
  Error Consume(const std::string& queue, const std::string& consumer_tag, bool auto_ack,
                bool exclusive, bool no_local, DeliveryHandler handler);
  // Cancels a consumer; with no_wait the broker's answer is not awaited.
  Error Cancel(const std::string& consumer_tag, bool no_wait);
  Error Publish(const std::string& exchange, const std::string& routing_key, bool mandatory,
                bool immediate, const PublishProperties& properties, std::string_view body);
  Error Close();
  bool IsClosed() const;
  uint16_t id() const { return id_; }

 private:
  std::shared_ptr<AmqpConnection> conn_;
  uint16_t id_;
};

}  // namespace service::mq::rabbit
