#include "service/mq/mqtt/client.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <mqtt/async_client.h>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "service/mq/mqtt/topic_filter.h"

namespace service::mq::mqtt {

std::string BrokerAddress(std::string_view host, int port) {
  return fmt::format("tcp://{}:{}", host, port);
}

struct MqttClient::Impl {
  Impl(const std::string& address, const std::string& client_id, int workers)
      : client(address, client_id, nullptr), pool(static_cast<size_t>(workers < 1 ? 1 : workers)) {}

  ::mqtt::async_client client;
  boost::asio::thread_pool pool;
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
    auto h = std::make_shared<const MessageHandler>(std::move(handler));
    std::unique_lock lock(mu);
    if (IsWildcard(filter)) {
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

  void Dispatch(const ::mqtt::const_message_ptr& msg) {
    std::vector<std::shared_ptr<const MessageHandler>> targets;
    {
      std::shared_lock lock(mu);
      const std::string& topic = msg->get_topic();
      if (auto it = routes.find(topic); it != routes.end()) targets.push_back(it->second);
      for (const auto& [filter, handler] : wildcard_routes) {
        if (TopicMatches(filter, topic)) targets.push_back(handler);
      }
    }
    for (auto& handler : targets) {
      boost::asio::post(pool, [handler = std::move(handler), msg] {
        try {
          (*handler)(msg->get_topic(), msg->get_payload_str());
        } catch (...) {
          // A handler's fault must not end the worker; handlers report their
          // own failures.
        }
      });
    }
  }
};

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttClient::~MqttClient() {
  Disconnect(std::chrono::milliseconds(0));
  impl_->pool.join();
}

Result<std::shared_ptr<MqttClient>> MqttClient::Connect(const ClientOptions& options,
                                                        LostHandler on_lost) {
  try {
    auto impl = std::make_unique<Impl>(BrokerAddress(options.host, options.port),
                                       options.client_id, options.workers);
    ::mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(options.keep_alive);
    opts.set_connect_timeout(options.connect_timeout);
    if (!options.username.empty()) {
      opts.set_user_name(options.username);
      if (!options.password.empty()) opts.set_password(options.password);
    }
    // The process ends on a lost connection, so reconnecting never gets to
    // matter; it is on as the connection contract states.
    opts.set_automatic_reconnect(true);

    Impl* raw = impl.get();
    raw->client.set_message_callback([raw](::mqtt::const_message_ptr msg) { raw->Dispatch(msg); });
    raw->client.set_connection_lost_handler([raw, on_lost = std::move(on_lost)](const std::string& cause) {
      if (raw->disconnected.load()) return;
      if (on_lost) on_lost(cause.empty() ? std::string("connection lost") : cause);
    });
    raw->client.connect(opts)->wait();
    return std::shared_ptr<MqttClient>(new MqttClient(std::move(impl)));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Error MqttClient::Subscribe(const std::string& topic, MessageHandler handler) {
  impl_->AddRoute(topic, std::move(handler));
  try {
    impl_->client.subscribe(topic, 0)->wait();
    return {};
  } catch (const std::exception& e) {
    impl_->RemoveRoute(topic);
    return Error(e.what());
  }
}

Error MqttClient::Unsubscribe(const std::string& topic) {
  try {
    impl_->client.unsubscribe(topic)->wait();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  impl_->RemoveRoute(topic);
  return {};
}

Error MqttClient::Publish(const std::string& topic, std::string_view payload) {
  try {
    impl_->client.publish(topic, payload.data(), payload.size(), 0, false)->wait();
    return {};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

void MqttClient::Disconnect(std::chrono::milliseconds quiesce) {
  if (impl_->disconnected.exchange(true)) return;
  try {
    if (impl_->client.is_connected()) impl_->client.disconnect(quiesce)->wait();
  } catch (const std::exception&) {
    // Already gone: nothing left to close.
  }
}

bool MqttClient::IsConnected() const { return impl_->client.is_connected(); }

}  // namespace service::mq::mqtt
