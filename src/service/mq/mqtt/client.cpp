/*
 * Routes messages from one MQTT session to the handlers registered for their topics. Connect gives
 * the session a callback into Deliver, which collects the matching handlers and runs them either
 * on the session's reader thread or on a worker pool. Subscribe and Unsubscribe keep the route
 * tables in step with the session's subscriptions, and a lock lets them change while messages
 * arrive. Teardown goes in a fixed order: disconnect, end the reader, then drain the pool.
 */
#include "service/mq/mqtt/client.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "service/logger/logger.h"
#include "service/mq/mqtt/session.h"
#include "service/mq/mqtt/topic_filter.h"

namespace service::mq::mqtt {

namespace {

// Runs one handler; a fault is logged and must not end the delivery thread or
// a worker.
void Call(const MessageHandler& handler, const std::string& topic, const std::string& payload) {
  try {
    handler(topic, payload);
  } catch (const std::exception& e) {
    logger::Error(fmt::format("MQTT 消息处理错误: {} {}", topic, e.what()));
  } catch (...) {
    logger::Error("MQTT 消息处理错误: " + topic);
  }
}

}  // namespace

struct MqttClient::Impl {
  explicit Impl(int workers) {
    // With zero or fewer workers the pool stays empty, which Deliver takes as the sign to run
    // handlers inline.
    if (workers > 0) pool.emplace(static_cast<size_t>(workers));
  }

  std::unique_ptr<Session> session;
  std::optional<boost::asio::thread_pool> pool;
  std::shared_mutex mu;  // guards routes and wildcard_routes
  // Exact topics are found by lookup; only filters with "+" or "#" are
  // matched one by one, so thousands of node topics cost no scan per message.
  std::unordered_map<std::string, std::shared_ptr<const MessageHandler>> routes;
  std::map<std::string, std::shared_ptr<const MessageHandler>> wildcard_routes;
  std::atomic<bool> disconnected{false};

  static bool IsWildcard(const std::string& filter) {
    return filter.find_first_of("+#") != std::string::npos;
  }
  void AddRoute(const std::string& filter, MessageHandler handler) {
    // Shared ownership lets a handler already picked by Match finish even if its route is replaced
    // or removed meanwhile.
    auto h = std::make_shared<const MessageHandler>(std::move(handler));
    std::unique_lock lock(mu);
    if (IsWildcard(filter)) {
      // A second subscription to the same filter replaces the earlier handler.
      wildcard_routes[filter] = std::move(h);
    } else {
      routes[filter] = std::move(h);
    }
  }
  void RemoveRoute(const std::string& filter) {
    std::unique_lock lock(mu);
    routes.erase(filter);
    wildcard_routes.erase(filter);
  }

  // The handlers whose filter matches topic: the exact one first.
  std::vector<std::shared_ptr<const MessageHandler>> Match(const std::string& topic) {
    std::vector<std::shared_ptr<const MessageHandler>> matched;
    // The lock ends with this function, before any handler runs, so a handler may itself add or
    // remove routes without deadlocking on mu.
    std::shared_lock lock(mu);
    if (auto it = routes.find(topic); it != routes.end()) matched.push_back(it->second);
    // With routes "a/b", "a/+" and "#", topic "a/b" yields three handlers: the exact one, then "#"
    // and "a/+" in the map's key order.
    for (const auto& [filter, handler] : wildcard_routes) {
      if (TopicMatches(filter, topic)) matched.push_back(handler);
    }
    return matched;
  }

  // On the session's reader thread. Without workers every handler runs here,
  // so a durable session acknowledges the message only once all of them have
  // returned.
  bool Deliver(const std::string& topic, const std::string& payload) {
    auto matched = Match(topic);
    if (!pool) {
      for (auto& handler : matched) Call(*handler, topic, payload);
      return !matched.empty();
    }
    if (matched.empty()) return false;
    // The workers may run after the caller's strings are gone, so all handlers share one copy.
    auto message = std::make_shared<const std::pair<std::string, std::string>>(topic, payload);
    for (auto& handler : matched) {
      boost::asio::post(*pool, [handler = std::move(handler), message] {
        Call(*handler, message->first, message->second);
      });
    }
    // Here true means queued, not yet handled.
    return true;
  }
};

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttClient::~MqttClient() {
  Disconnect(std::chrono::milliseconds(0));
  impl_->session.reset();  // joins its reader
  // Only after the reader has ended can no new work be posted; join then waits for the queued
  // handlers, which still need Impl.
  if (impl_->pool) impl_->pool->join();
}

Result<std::shared_ptr<MqttClient>> MqttClient::Connect(const ClientOptions& options,
                                                        LostHandler on_lost) {
  // A durable session ignores the workers option: durable with 4 workers still gives 0, so
  // handlers finish before Deliver returns.
  auto impl = std::make_unique<Impl>(options.durable ? 0 : options.workers);
  Impl* raw = impl.get();
  // The raw pointer stays valid because moving the unique_ptr does not move Impl, and the
  // destructor ends the session first.
  auto deliver = [raw](const std::string& topic, const std::string& payload) {
    return raw->Deliver(topic, payload);
  };
  auto session = Session::Connect(options, std::move(deliver), std::move(on_lost));
  if (!session) return session.error();
  raw->session = std::move(session).value();
  return std::shared_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

Error MqttClient::Subscribe(const std::string& topic, MessageHandler handler) {
  // The route goes in before the session subscribes, so a message arriving at once finds its
  // handler.
  impl_->AddRoute(topic, std::move(handler));
  Error e = impl_->disconnected ? Error("MQTT client is disconnected") : impl_->session->Subscribe(topic);
  if (e) impl_->RemoveRoute(topic);
  return e;
}

Error MqttClient::Unsubscribe(const std::string& topic) {
  // On failure the route stays, so messages that still arrive are handled.
  if (Error e = impl_->session->Unsubscribe(topic)) return e;
  impl_->RemoveRoute(topic);
  return {};
}

Error MqttClient::Publish(const std::string& topic, std::string_view payload, int qos) {
  // Any positive qos becomes 1, so 2 is sent as 1; zero and negative values become 0.
  return impl_->session->Publish(topic, payload, qos > 0 ? 1 : 0);
}

void MqttClient::Disconnect(std::chrono::milliseconds) {
  // Only the first call reaches the session, so the destructor can follow an explicit Disconnect.
  if (impl_->disconnected.exchange(true)) return;
  impl_->session->Disconnect();
}

bool MqttClient::IsConnected() const { return impl_->session->IsConnected(); }

}  // namespace service::mq::mqtt
