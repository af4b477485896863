/*
 * Runs a single AMQP connection from one owner thread. Callers on other threads wrap each command
 * in a closure that Exec queues and waits for. Between batches of commands the owner thread reads
 * the socket and posts each delivery to its consumer's strand on the worker pool, and a manual
 * acknowledgement travels back through Post to the same thread. Channel and consumer state
 * therefore needs no lock: mu covers only the command queue and the stopping flag. Dial must
 * succeed before anything else, and a connection once marked closed stays closed, so reconnecting
 * means dialling again.
 */
#include "service/mq/rabbit/connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <future>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "service/logger/logger.h"

namespace service::mq::rabbit {
namespace {

// The text the client reports for any command on a closed channel or
// connection.
Error NotOpen() { return Error("Exception (504) Reason: \"channel/connection is not open\""); }

// Formatting copies the reply text, so the Error stays valid after the library reuses the buffer
// the text points into.
Error BrokerException(uint16_t code, const amqp_bytes_t& text) {
  return Error(fmt::format("Exception ({}) Reason: \"{}\"", code,
                           std::string_view(static_cast<const char*>(text.bytes), text.len)));
}

// A view without a copy: s has to outlive the library call it is passed to. The cast is needed
// because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Copies by length, since AMQP bytes carry no terminating zero, and so detaches the value from the
// library's memory.
std::string Text(const amqp_bytes_t& b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// Names, keys and tags travel as AMQP short strings of at most 255 bytes. A
// longer one is refused here, before anything is sent: it concerns the one
// command, and the connection and its other consumers go on.
Error CheckShort(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  // The first field over the limit is the one reported: 255 bytes pass, 256 do not, because a
  // short string's length travels in a single byte.
  for (const auto& [what, text] : fields) {
    if (text->size() > 255) {
      return Error(fmt::format("{} is longer than 255 bytes ({} bytes)", what, text->size()));
    }
  }
  return {};
}

}  // namespace

// Holds what the owner thread, the workers and the callers share. Apart from setup in Dial and the
// final cleanup, conn is used on the owner thread alone; everybody else goes through Exec or Post.
struct AmqpConnection::Impl {
  // A worker count below 1 becomes 1, so workers = 0 still gives a pool that runs handlers. When
  // eventfd fails, wake_fd is -1, which Dial checks before it calls Start.
  Impl(amqp_connection_state_t c, int workers)
      : conn(c), wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        pool(static_cast<size_t>(workers < 1 ? 1 : workers)) {}
  // The order matters. The owner thread ends first, so nothing reads conn or posts deliveries any
  // more; then the pool finishes the handlers already queued, which still use this object. Only
  // then are conn and wake_fd released. Acknowledgements from those last handlers are dropped by
  // Post, so the broker delivers these messages again.
  ~Impl() {
    Stop();
    pool.join();
    amqp_destroy_connection(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  amqp_connection_state_t conn;
  int wake_fd;
  boost::asio::thread_pool pool;
  // Written by the owner thread and atomic because IsClosed reads it from other threads. Nothing
  // sets it back to false.
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards commands and stopping
  std::deque<std::function<void()>> commands;
  bool stopping = false;

  // Owned by the owner thread alone.
  struct Consumer {
    uint16_t channel;
    std::shared_ptr<Strand> strand;
    std::shared_ptr<const DeliveryHandler> handler;
    bool auto_ack = true;
  };
  // Keyed by the consumer tag alone, without the channel, so a tag has to be distinct across all
  // channels of this connection.
  std::unordered_map<std::string, Consumer> consumers;
  std::set<uint16_t> open_channels;
  std::set<uint16_t> broker_closed;  // closed by the broker, opened again on use
  // Numbering starts at 1 because channel 0 belongs to the connection itself.
  uint16_t next_channel = 1;
  // Counts each channel's closings: a delivery tag is only valid on the
  // channel instance that delivered it.
  std::unordered_map<uint16_t, uint64_t> channel_epoch;

  std::thread owner;

  // Kept apart from the constructor so that Dial can check wake_fd first. An Exec issued before
  // Start would wait with no thread to serve it.
  void Start() { owner = std::thread([this] { Loop(); }); }

  void Stop() {
    {
      // Setting the flag under mu draws a clear line: a command is either queued before it and
      // still run by Loop, or refused.
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    Wake();
    if (owner.joinable()) owner.join();
  }

  // Adds one to the eventfd counter, which ends the owner's poll. Callers change the queue or the
  // flag first; the other way round, the owner could wake, find nothing to do and sleep for up to
  // another second. Several wakes before the next read merge into one, which is enough because
  // Loop takes the whole queue at once.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Runs f on the owner thread without waiting; dropped once stopping.
  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      commands.push_back(std::move(f));
    }
    Wake();
  }

  // Owner thread: acknowledges one delivery unless its channel closed since
  // (the broker then delivers it again).
  void Ack(uint16_t channel, uint64_t epoch, uint64_t tag) {
    // Example: tag 7 was delivered in epoch 0, then the broker closed the channel and a later
    // command opened it again, making the epoch 1. The stored 0 no longer matches and nothing is
    // sent; on the new channel instance tag 7 would be unknown or belong to another message.
    if (!ChannelOpen(channel) || channel_epoch[channel] != epoch) return;
    if (int st = amqp_basic_ack(conn, channel, tag, /*multiple=*/0); st != AMQP_STATUS_OK) {
      logger::Error(std::string("RabbitMQ ack错误: ") + amqp_error_string2(st));
      Lost();
    }
  }

  // Runs f on the owner thread and waits for its result.
  Error Exec(std::function<Error()> f) {
    // Must not be called on the owner thread, which would then wait for itself. Delivery handlers
    // may use it, as they run on the pool.
    std::promise<Error> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mu);
      if (stopping) return NotOpen();
      // Capturing by reference is sound because the caller stays in result.get() until this
      // closure has set the promise, so done and f are still alive.
      commands.emplace_back([&] {
        Error e;
        try {
          // A standard exception becomes the command's Error. Left to escape, it would end the
          // owner thread's loop and leave the caller without a result.
          e = f();
        } catch (const std::exception& ex) {
          e = Error(ex.what());
        }
        done.set_value(std::move(e));
      });
    }
    Wake();
    return result.get();
  }

  void Loop() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      bool stop;
      {
        std::lock_guard lock(mu);
        // Swapping the queue out lets commands run without mu held, so other threads can go on
        // queueing meanwhile.
        batch.swap(commands);
        stop = stopping;
      }
      for (auto& c : batch) c();
      // Once stopping is set, Post and Exec add nothing more, so the batch just run held the last
      // commands and their callers have their results before the thread ends.
      if (stop) {
        std::lock_guard lock(mu);
        if (commands.empty()) break;
        continue;
      }
      // Looks for commands queued in the meantime before reading or sleeping, which puts commands
      // ahead of deliveries.
      if (!batch.empty()) continue;
      // While waiting for a command's reply the library may already have read later frames off the
      // socket. Those no longer make the socket readable, so polling first would leave them lying
      // until something else woke the loop.
      if (!closed && (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn))) {
        ReadIncomingGuarded();
        continue;
      }
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {amqp_get_sockfd(conn), POLLIN, 0}};
      // Wakes at least every second so heartbeats go out on an idle link.
      ::poll(fds, closed ? 1 : 2, 1000);
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        // Resets the counter to zero; without this the next poll would return at once.
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
      }
      // Runs after a plain timeout too, since the library sends and checks heartbeats inside its
      // own read calls.
      if (!closed) ReadIncomingGuarded();
    }
  }

  // What reading throws (out of memory for a delivery) loses that delivery,
  // not the connection's thread.
  void ReadIncomingGuarded() {
    try {
      ReadIncoming();
    } catch (const std::exception& e) {
      logger::Error(std::string("RabbitMQ 消息处理错误: ") + e.what());
    }
  }

  // Reads at most one delivery or method without blocking.
  void ReadIncoming() {
    // Gives back memory of frames already handled; without it the library's buffers would grow
    // over a long connection.
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    timeval now{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &now, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      Deliver(env);
      amqp_destroy_envelope(&env);
      return;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return;
    if (r.library_error == AMQP_STATUS_TIMEOUT) return;
    // The library reports this state when the next frame is not a delivery and leaves that frame
    // queued, so it is fetched below and handled by its method. Other errors mean the connection
    // is gone.
    if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
      Lost();
      return;
    }
    amqp_frame_t frame;
    int st = amqp_simple_wait_frame_noblock(conn, &frame, &now);
    if (st == AMQP_STATUS_TIMEOUT) return;
    if (st != AMQP_STATUS_OK) {
      Lost();
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        ChannelGone(frame.channel, /*by_broker=*/true);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Lost();
        break;
      }
      case AMQP_BASIC_CANCEL_METHOD: {  // the broker ended a consumer
        auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
        // Deliveries already posted to the strand still run, because each holds its own reference
        // to the handler.
        consumers.erase(Text(m->consumer_tag));
        break;
      }
      default:
        break;
    }
  }

  void Deliver(const amqp_envelope_t& env) {
    auto it = consumers.find(Text(env.consumer_tag));
    if (it == consumers.end()) return;  // cancelled while the delivery was on its way
    const bool ack = !it->second.auto_ack;
    const uint16_t channel = env.channel;
    const uint64_t epoch = channel_epoch[channel], tag = env.delivery_tag;
    // Key and body are copied because ReadIncoming destroys the envelope right after this returns.
    // The strand keeps this consumer's handlers in arrival order, one at a time.
    boost::asio::post(*it->second.strand,
                      [this, handler = it->second.handler, key = Text(env.routing_key),
                       body = Text(env.message.body), ack, channel, epoch, tag] {
                        try {
                          (*handler)(key, body);
                        } catch (const std::exception& e) {
                          logger::Error(fmt::format("RabbitMQ 消息处理错误: {} {}", key, e.what()));
                        } catch (...) {
                          logger::Error("RabbitMQ 消息处理错误: " + key);
                        }
                        // A handler that failed is acknowledged too, as it is
                        // with automatic acknowledgements: it had its turn.
                        if (ack) Post([this, channel, epoch, tag] { Ack(channel, epoch, tag); });
                      });
  }

  // by_broker: the broker closed it over an error of one command; the next
  // command opens it again, so that error stays local to what caused it.
  void ChannelGone(uint16_t channel, bool by_broker) {
    open_channels.erase(channel);
    // Makes acknowledgements still on their way from handlers of the old channel instance stale,
    // see Ack.
    ++channel_epoch[channel];
    if (by_broker) {
      broker_closed.insert(channel);
    } else {
      broker_closed.erase(channel);
    }
    std::erase_if(consumers, [&](const auto& kv) { return kv.second.channel == channel; });
  }

  // Owner thread only. Marks the connection unusable without closing the socket, which ~Impl does.
  // The epochs need no change, as Ack stops at the closed flag.
  void Lost() {
    closed = true;
    open_channels.clear();
    consumers.clear();
  }

  // Turns a synchronous reply into an error, following up on what the broker
  // closed: the channel or the whole connection.
  Error Check(uint16_t channel, const amqp_rpc_reply_t& r) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        return Error("missing RPC reply");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        // A command that could not be encoded never left this side; anything
        // else means the socket or the protocol state is gone.
        if (r.library_error != AMQP_STATUS_BAD_AMQP_DATA &&
            r.library_error != AMQP_STATUS_TABLE_TOO_BIG) {
          Lost();
        }
        return Error(amqp_error_string2(r.library_error));
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          Error e = BrokerException(m->reply_code, m->reply_text);
          amqp_channel_close_ok_t ok{};
          // The broker needs this answer before the channel number may be used again, which
          // EnsureOpen does with the same number.
          amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          ChannelGone(channel, /*by_broker=*/true);
          return e;
        }
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          Error e = BrokerException(m->reply_code, m->reply_text);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          Lost();
          return e;
        }
        return Error(fmt::format("unexpected broker method {:#x}", r.reply.id));
    }
    return Error("unknown RPC reply");
  }

  bool ChannelOpen(uint16_t channel) const { return !closed && open_channels.count(channel) > 0; }

  // The channel, open again if the broker closed it; its consumers stay gone.
  Error EnsureOpen(uint16_t channel) {
    if (ChannelOpen(channel)) return {};
    // Reopening is reserved for channels the broker closed. One closed through AmqpChannel::Close
    // is not in broker_closed and keeps failing here.
    if (closed || broker_closed.count(channel) == 0) return NotOpen();
    amqp_channel_open(conn, channel);
    if (Error e = Check(channel, amqp_get_rpc_reply(conn))) return e;
    broker_closed.erase(channel);
    open_channels.insert(channel);
    return {};
  }
};

AmqpConnection::AmqpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AmqpConnection::~AmqpConnection() = default;

Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const ConnectOptions& o) {
  amqp_connection_state_t c = amqp_new_connection();
  if (c == nullptr) return Error("out of memory");
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  if (socket == nullptr) {
    amqp_destroy_connection(c);
    return Error("cannot create socket");
  }
  timeval timeout{static_cast<time_t>(o.connect_timeout.count()), 0};
  // Until Impl takes over c, each failing path has to destroy it itself.
  if (int st = amqp_socket_open_noblock(socket, o.host.c_str(), o.port, &timeout); st != AMQP_STATUS_OK) {
    amqp_destroy_connection(c);
    return Error(fmt::format("dial tcp {}:{}: {}", o.host, o.port, amqp_error_string2(st)));
  }
  const std::string vhost = o.vhost.empty() ? "/" : o.vhost;
  amqp_rpc_reply_t r = amqp_login(c, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, o.heartbeat_seconds,
                                  AMQP_SASL_METHOD_PLAIN, o.username.c_str(), o.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    Error e;
    // The reply text lies in memory owned by c, so the error is built before c is destroyed.
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      e = BrokerException(m->reply_code, m->reply_text);
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      e = Error(amqp_error_string2(r.library_error));
    } else {
      e = Error("login refused");
    }
    amqp_destroy_connection(c);
    return e;
  }
  auto impl = std::make_unique<Impl>(c, o.workers);
  // From here Impl owns c, so returning frees it through ~Impl, and there is no owner thread to
  // join yet.
  if (impl->wake_fd < 0) return Error("cannot create event descriptor");
  impl->Start();
  return std::shared_ptr<AmqpConnection>(new AmqpConnection(std::move(impl)));
}

Result<std::shared_ptr<AmqpChannel>> AmqpConnection::OpenChannel() {
  uint16_t id = 0;
  Impl* m = impl_.get();
  Error e = m->Exec([&]() -> Error {
    if (m->closed) return NotOpen();
    // The number is used up even if opening fails; the next call takes the following one.
    id = m->next_channel++;
    amqp_channel_open(m->conn, id);
    if (Error err = m->Check(id, amqp_get_rpc_reply(m->conn))) return err;
    m->open_channels.insert(id);
    return {};
  });
  if (e) return e;
  // The channel holds a shared reference, so the connection lives at least as long as its
  // channels.
  return std::make_shared<AmqpChannel>(shared_from_this(), id);
}

Error AmqpConnection::Close() {
  Impl* m = impl_.get();
  return m->Exec([m]() -> Error {
    if (m->closed) return NotOpen();
    amqp_rpc_reply_t r = amqp_connection_close(m->conn, AMQP_REPLY_SUCCESS);
    // A failed close goes through Check with channel 0, the connection's own. Lost follows either
    // way, so later commands fail even when the broker never confirmed.
    Error e = r.reply_type == AMQP_RESPONSE_NORMAL ? Error() : m->Check(0, r);
    m->Lost();
    return e;
  });
}

bool AmqpConnection::IsClosed() const { return impl_->closed; }

Result<std::string> AmqpChannel::QueueDeclare(const std::string& name, bool durable,
                                              bool auto_delete, bool exclusive) {
  if (Error e = CheckShort({{"queue name", &name}})) return e;
  auto* m = conn_->impl_.get();
  std::string declared;
  Error e = m->Exec([&]() -> Error {
    if (Error e = m->EnsureOpen(id_)) return e;
    // The library takes exclusive before auto_delete, the reverse of this method's parameters; as
    // both are flags, a swap would compile unnoticed.
    auto* ok = amqp_queue_declare(m->conn, id_, Bytes(name), 0, durable, exclusive, auto_delete,
                                  amqp_empty_table);
    if (Error err = m->Check(id_, amqp_get_rpc_reply(m->conn))) return err;
    // Copied here on the owner thread, because the reply's memory belongs to the library and may
    // be reused by the next command.
    declared = ok ? Text(ok->queue) : name;
    return {};
  });
  if (e) return e;
  return declared;
}

Error AmqpChannel::ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                                   bool auto_delete, bool internal) {
  if (Error e = CheckShort({{"exchange name", &name}, {"exchange kind", &kind}})) return e;
  auto* m = conn_->impl_.get();
  return m->Exec([&]() -> Error {
    if (Error e = m->EnsureOpen(id_)) return e;
    amqp_exchange_declare(m->conn, id_, Bytes(name), Bytes(kind), 0, durable, auto_delete, internal,
                          amqp_empty_table);
    return m->Check(id_, amqp_get_rpc_reply(m->conn));
  });
}

Error AmqpChannel::QueueBind(const std::string& queue, const std::string& routing_key,
                             const std::string& exchange) {
  if (Error e = CheckShort({{"queue name", &queue}, {"routing key", &routing_key},
                            {"exchange name", &exchange}})) {
    return e;
  }
  auto* m = conn_->impl_.get();
  return m->Exec([&]() -> Error {
    if (Error e = m->EnsureOpen(id_)) return e;
    // The library expects the exchange before the routing key, unlike this method.
    amqp_queue_bind(m->conn, id_, Bytes(queue), Bytes(exchange), Bytes(routing_key), amqp_empty_table);
    return m->Check(id_, amqp_get_rpc_reply(m->conn));
  });
}

Error AmqpChannel::Qos(uint16_t prefetch_count, uint32_t prefetch_size, bool global) {
  auto* m = conn_->impl_.get();
  return m->Exec([&]() -> Error {
    if (Error e = m->EnsureOpen(id_)) return e;
    // Here the size comes before the count, again the reverse of the parameters above.
    amqp_basic_qos(m->conn, id_, prefetch_size, prefetch_count, global);
    return m->Check(id_, amqp_get_rpc_reply(m->conn));
  });
}

Error AmqpChannel::Consume(const std::string& queue, const std::string& consumer_tag, bool auto_ack,
                           bool exclusive, bool no_local, DeliveryHandler handler) {
  if (Error e = CheckShort({{"queue name", &queue}, {"consumer tag", &consumer_tag}})) return e;
  auto* m = conn_->impl_.get();
  auto shared = std::make_shared<const DeliveryHandler>(std::move(handler));
  return m->Exec([&]() -> Error {
    if (Error e = m->EnsureOpen(id_)) return e;
    amqp_basic_consume(m->conn, id_, Bytes(queue), Bytes(consumer_tag), no_local, auto_ack, exclusive,
                       amqp_empty_table);
    if (Error err = m->Check(id_, amqp_get_rpc_reply(m->conn))) return err;
    // Registered only after the broker's consent, yet no delivery is missed: deliveries are
    // dispatched by this same thread, which returns to reading only after this closure ends.
    m->consumers[consumer_tag] = AmqpConnection::Impl::Consumer{
        id_, std::make_shared<Strand>(boost::asio::make_strand(m->pool.get_executor())), shared, auto_ack};
    return {};
  });
}

Error AmqpChannel::Cancel(const std::string& consumer_tag, bool no_wait) {
  if (Error e = CheckShort({{"consumer tag", &consumer_tag}})) return e;
  auto* m = conn_->impl_.get();
  return m->Exec([&]() -> Error {
    if (Error e = m->EnsureOpen(id_)) return e;
    // Erased before the broker is told, so a delivery still on its way finds no consumer in
    // Deliver and is ignored.
    m->consumers.erase(consumer_tag);
    if (no_wait) {
      // Sent as a raw method because the library's own cancel call waits for the reply; the 1 sets
      // the no-wait bit.
      amqp_basic_cancel_t req{Bytes(consumer_tag), 1};
      if (int st = amqp_send_method(m->conn, id_, AMQP_BASIC_CANCEL_METHOD, &req); st != AMQP_STATUS_OK) {
        m->Lost();
        return Error(amqp_error_string2(st));
      }
      return {};
    }
    amqp_basic_cancel(m->conn, id_, Bytes(consumer_tag));
    return m->Check(id_, amqp_get_rpc_reply(m->conn));
  });
}

Error AmqpChannel::Publish(const std::string& exchange, const std::string& routing_key, bool mandatory,
                           bool immediate, const PublishProperties& p, std::string_view body) {
  if (Error e = CheckShort({{"exchange name", &exchange}, {"routing key", &routing_key},
                            {"content type", &p.content_type}})) {
    return e;
  }
  auto* m = conn_->impl_.get();
  return m->Exec([&]() -> Error {
    if (Error e = m->EnsureOpen(id_)) return e;
    amqp_basic_properties_t props{};
    if (!p.content_type.empty()) {
      // Only properties whose flag bit is set are sent, so an empty content type or a delivery
      // mode of 0 is left out of the message.
      props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = Bytes(p.content_type);
    }
    if (p.delivery_mode != 0) {
      props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.delivery_mode = p.delivery_mode;
    }
    // The broker sends no reply to a publish, so success means only that the message was written.
    // Publishing to an exchange that does not exist returns no error here: the broker closes the
    // channel afterwards, ReadIncoming notes it, and the next command opens the channel again.
    int st = amqp_basic_publish(m->conn, id_, Bytes(exchange), Bytes(routing_key), mandatory, immediate,
                                &props, Bytes(body));
    if (st != AMQP_STATUS_OK) {
      m->Lost();
      return Error(amqp_error_string2(st));
    }
    return {};
  });
}

Error AmqpChannel::Close() {
  auto* m = conn_->impl_.get();
  return m->Exec([&]() -> Error {
    if (!m->ChannelOpen(id_)) return NotOpen();
    amqp_rpc_reply_t r = amqp_channel_close(m->conn, id_, AMQP_REPLY_SUCCESS);
    Error e = m->Check(id_, r);
    // Runs after Check, which may just have listed the channel in broker_closed; passing false
    // removes it, so a channel closed on request is not opened again by a later command.
    m->ChannelGone(id_, /*by_broker=*/false);
    return e;
  });
}

bool AmqpChannel::IsClosed() const {
  // Read without the owner thread: only a hint, as the channel may close at
  // any moment after.
  return conn_->IsClosed();
}

}  // namespace service::mq::rabbit
