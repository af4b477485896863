#include "service/mq/srv/srv.h"

#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/tools/tools.h"

namespace service::mq::srv {

std::string DataAction = "mqtt";

void SetDataAction(std::string action) { DataAction = std::move(action); }

namespace {
Error NoMqtt() { return Error("MQTT client is not connected"); }
Error NoRabbit() { return Error("RabbitMQ channel is not open"); }
// Deliveries of one consumer that may wait for their acknowledgement with
// manual acks. Draining a queue of 200-byte messages on loopback
// (bench/service/mq/rabbit/ack_bench.cpp, 2 cores) gave 2.4k-5.5k/s at 1,
// 13.5k-17k/s at 10, 18k/s at 20 and 20k/s at 50 (automatic acks: 30k/s);
// 20 keeps most of the gain while bounding what a crash hands back to the
// broker for redelivery and what waits in memory per node.
constexpr uint16_t kManualAckPrefetch = 20;
}  // namespace

Error mqttService::Consume(const std::string& topic, Handler handler) {
  if (!mqtt::Client) return NoMqtt();
  return mqtt::Client->Subscribe(topic, std::move(handler));
}

Error mqttService::UnSub(const std::string& topic) {
  if (!mqtt::Client) return NoMqtt();
  return mqtt::Client->Unsubscribe(topic);
}

Error mqttService::UnSubUid(const std::string& uid) { return UnSub(mqtt::Topic + uid); }

Error mqttService::Publish(const std::string& topic, std::string_view payload) {
  if (!mqtt::Client) return NoMqtt();
  return mqtt::Client->Publish(topic, payload);
}

std::shared_ptr<rabbitService> NewRabbitService(std::string queue, std::string exchange) {
  return std::make_shared<rabbitService>(std::move(queue), std::move(exchange));
}

Error rabbitService::Consume(const std::string& topic, Handler handler) {
  auto ch = rabbit::Channel;
  if (!ch) return NoRabbit();
  // A key that cannot go on the wire fails before anything is declared, so
  // retrying it leaves no queue behind.
  if (topic.size() > 255) return Error("routing key is longer than 255 bytes");
  auto declared = ch->QueueDeclare(queue, /*durable=*/true, /*auto_delete=*/true, /*exclusive=*/false);
  if (!declared) return declared.error();
  if (Error e = ch->ExchangeDeclare(exchange, "topic", /*durable=*/true, /*auto_delete=*/false,
                                    /*internal=*/false)) {
    return e;
  }
  if (Error e = ch->QueueBind(*declared, topic, exchange)) return e;
  // With automatic acknowledgements the prefetch bounds nothing. With manual
  // ones (spooling) it is how many deliveries may wait for their ack; at 1
  // every delivery would wait a round trip through the owner thread and the
  // broker.
  const uint16_t prefetch = rabbit::ManualAck ? kManualAckPrefetch : 1;
  if (Error e = ch->Qos(prefetch, 0, /*global=*/false)) return e;
  return ch->Consume(*declared, topic, /*auto_ack=*/!rabbit::ManualAck, /*exclusive=*/false,
                     /*no_local=*/false, std::move(handler));
}

Error rabbitService::UnSub(const std::string& consume) {
  auto ch = rabbit::Channel;
  if (!ch) return NoRabbit();
  return ch->Cancel(consume, /*no_wait=*/true);
}

Error rabbitService::UnSubUid(const std::string& uid) { return UnSub(rabbit::RoutingKey + uid); }

Error rabbitService::Publish(const std::string& topic, std::string_view payload) {
  auto ch = rabbit::Channel;
  if (!ch) return NoRabbit();
  return ch->Publish(exchange, topic, /*mandatory=*/false, /*immediate=*/false,
                     rabbit::PublishProperties{"text/plain", 1}, payload);
}

Error DefaultRealtimeUidDataHandler(const std::string& uid, Handler handler) {
  if (DataAction == "rabbit") {
    std::string queue = rabbit::Queue.empty() ? "queue" + tools::GetRandomString(10) : rabbit::Queue;
    return NewRabbitService(std::move(queue), "data")->Consume(rabbit::RoutingKey + uid, std::move(handler));
  }
  return mqttService().Consume(mqtt::Topic + uid, std::move(handler));
}

}  // namespace service::mq::srv
