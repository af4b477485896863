#include "service/mq/mqtt/client.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <mqtt/async_client.h>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "service/logger/logger.h"
#include "service/mq/mqtt/session.h"
#include "service/mq/mqtt/topic_filter.h"

namespace service::mq::mqtt {

std::string BrokerAddress(std::string_view host, int port) {
  return fmt::format("tcp://{}:{}", host, port);
}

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
    if (workers > 0) pool.emplace(static_cast<size_t>(workers));
  }

  // The library signals a token's completion after the waiter may already
  // have woken, so the disconnect token is kept until the client is gone.
  ::mqtt::token_ptr disconnect_token;
  // Exactly one of the two: Paho by default, Session when durable.
  std::unique_ptr<::mqtt::async_client> client;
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

  // The handlers whose filter matches topic: the exact one first.
  std::vector<std::shared_ptr<const MessageHandler>> Match(const std::string& topic) {
    std::vector<std::shared_ptr<const MessageHandler>> matched;
    std::shared_lock lock(mu);
    if (auto it = routes.find(topic); it != routes.end()) matched.push_back(it->second);
    for (const auto& [filter, handler] : wildcard_routes) {
      if (TopicMatches(filter, topic)) matched.push_back(handler);
    }
    return matched;
  }

  void Dispatch(const ::mqtt::const_message_ptr& msg) {
    for (auto& handler : Match(msg->get_topic())) Run(std::move(handler), msg);
  }

  void Run(std::shared_ptr<const MessageHandler> handler, const ::mqtt::const_message_ptr& msg) {
    if (!pool) {
      Call(*handler, msg->get_topic(), msg->get_payload_str());
      return;
    }
    boost::asio::post(*pool, [handler = std::move(handler), msg] {
      Call(*handler, msg->get_topic(), msg->get_payload_str());
    });
  }

  // Durable: every handler runs here, so the session acknowledges the message
  // only once all of them have returned.
  bool DeliverNow(const std::string& topic, const std::string& payload) {
    auto matched = Match(topic);
    for (auto& handler : matched) Call(*handler, topic, payload);
    return !matched.empty();
  }

  Result<bool> ConnectPaho(const ClientOptions& options, LostHandler on_lost);
};

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttClient::~MqttClient() {
  Disconnect(std::chrono::milliseconds(0));
  if (impl_->pool) impl_->pool->join();
  impl_->session.reset();  // joins its reader
}

Result<bool> MqttClient::Impl::ConnectPaho(const ClientOptions& options, LostHandler on_lost) {
  try {
    client = std::make_unique<::mqtt::async_client>(BrokerAddress(options.host, options.port),
                                                    options.client_id, nullptr);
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

    client->set_message_callback([this](::mqtt::const_message_ptr msg) {
      try {
        Dispatch(msg);
      } catch (...) {
        // Out of memory while routing: the message is lost, the client goes on.
      }
    });
    client->set_connection_lost_handler([this, on_lost = std::move(on_lost)](const std::string& cause) {
      if (disconnected.load()) return;
      if (on_lost) on_lost(cause.empty() ? std::string("connection lost") : cause);
    });
    client->connect(opts)->wait();
    return true;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<std::shared_ptr<MqttClient>> MqttClient::Connect(const ClientOptions& options,
                                                        LostHandler on_lost) {
  auto impl = std::make_unique<Impl>(options.durable ? 0 : options.workers);
  Impl* raw = impl.get();
  if (options.durable) {
    auto deliver = [raw](const std::string& topic, const std::string& payload) {
      return raw->DeliverNow(topic, payload);
    };
    auto session = Session::Connect(options, std::move(deliver), std::move(on_lost));
    if (!session) return session.error();
    raw->session = std::move(session).value();
  } else if (auto ok = raw->ConnectPaho(options, std::move(on_lost)); !ok) {
    return ok.error();
  }
  return std::shared_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

Error MqttClient::Subscribe(const std::string& topic, MessageHandler handler) {
  impl_->AddRoute(topic, std::move(handler));
  if (impl_->session) {
    Error e = impl_->disconnected ? Error("MQTT client is disconnected") : impl_->session->Subscribe(topic);
    if (e) impl_->RemoveRoute(topic);
    return e;
  }
  try {
    impl_->client->subscribe(topic, 0)->wait();
    return {};
  } catch (const std::exception& e) {
    impl_->RemoveRoute(topic);
    return Error(e.what());
  }
}

Error MqttClient::Unsubscribe(const std::string& topic) {
  if (impl_->session) {
    if (Error e = impl_->session->Unsubscribe(topic)) return e;
    impl_->RemoveRoute(topic);
    return {};
  }
  try {
    impl_->client->unsubscribe(topic)->wait();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  impl_->RemoveRoute(topic);
  return {};
}

Error MqttClient::Publish(const std::string& topic, std::string_view payload, int qos) {
  qos = qos > 0 ? 1 : 0;
  if (impl_->session) return impl_->session->Publish(topic, payload, qos);
  try {
    impl_->client->publish(topic, payload.data(), payload.size(), qos, false)->wait();
    return {};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

void MqttClient::Disconnect(std::chrono::milliseconds quiesce) {
  if (impl_->disconnected.exchange(true)) return;
  if (impl_->session) {
    impl_->session->Disconnect();
    return;
  }
  try {
    if (impl_->client->is_connected()) {
      impl_->disconnect_token = impl_->client->disconnect(static_cast<int>(quiesce.count()));
      impl_->disconnect_token->wait();
    }
  } catch (const std::exception&) {
    // Already gone: nothing left to close.
  }
}

bool MqttClient::IsConnected() const {
  return impl_->session ? impl_->session->IsConnected() : impl_->client->is_connected();
}

}  // namespace service::mq::mqtt
