#include "service/gateway/subscription/receive_handler.h"

#include <optional>

#include "service/gateway/subscription/outsized_memory.h"
#include "service/logger/logger.h"
#include "service/metrics/figures.h"
#include "service/model/codec.h"
#include "service/model/go_format.h"
#include "service/mq/rabbit/rabbit.h"

namespace service::gateway::subscription {
namespace {

// With one configured RabbitMQ queue shared by every node, the broker hands a
// delivery to any of the queue's consumers, whichever node it was published
// for; the routing key still names that node, so the message is stamped with
// it. With a queue per node (and on MQTT) the two always agree.
const std::string& NodeOf(const std::string& topic, const std::string& uid) {
  static thread_local std::string routed;
  if (mq::srv::DataAction != "rabbit" || mq::rabbit::Queue.empty()) return uid;
  const std::string& prefix = mq::rabbit::RoutingKey;
  if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0) return uid;
  routed.assign(topic, prefix.size());
  return routed;
}

}  // namespace

mq::srv::Handler MakeReceiveHandler(std::string uid, PublishFunc publish) {
  return [uid = std::move(uid), publish = std::move(publish)](const std::string& topic,
                                                              const std::string& payload) {
    Outsized().ReleaseIfGone();
    auto& figures = metrics::Process();
    figures.busReceived.fetch_add(1, std::memory_order_relaxed);
    const bool outsized = payload.size() > kOutsizedBytes;
    std::optional<model::DataMessage> message;
    try {
      auto decoded = model::DecodeDataMessage(payload);
      if (!decoded) {
        if (outsized) OutsizedMemory::Release();
        figures.busUndecodable.fetch_add(1, std::memory_order_relaxed);
        logger::Warn("接收采集数据格式转换错误:" + decoded.error().text());
        return;
      }
      message = std::move(decoded).value();
    } catch (const std::exception& e) {  // out of memory for an outsized payload
      OutsizedMemory::Release();
      figures.busUndecodable.fetch_add(1, std::memory_order_relaxed);
      logger::Warn(std::string("接收采集数据格式转换错误:") + e.what());
      return;
    }
    if (outsized) Outsized().Watch(*message);
    model::DataMessage& m = *message;
    m.Uid = NodeOf(topic, uid);
    if (logger::Enabled(logger::Level::Debug)) {
      logger::Debug(m.Uid + " 接收到的数据为: " + model::FormatGo(m));
    }
    publish(m);
  };
}

}  // namespace service::gateway::subscription
