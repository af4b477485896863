#include "service/mq/mqtt/session.h"

#include <algorithm>

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "service/logger/logger.h"
#include "service/mq/mqtt/packet.h"

namespace service::mq::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxHeld = 1000;

std::string ErrnoText(int err) { return std::strerror(err); }

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A connected blocking TCP socket, or the error of the last address tried.
Result<int> Dial(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error(fmt::format("dial tcp {}:{}: {}", host, port, ::gai_strerror(rc)));
  }
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      last = ErrnoText(errno);
      continue;
    }
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      rc = ::poll(&p, 1, RemainingMs(deadline));
      int err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (rc > 0) ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) errno = err;
      rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
      last = ErrnoText(errno);
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Error(fmt::format("dial tcp {}:{}: {}", host, port, last));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string ConnackText(uint8_t code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "client identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "unknown reason";
  }
}

Error CheckString(const char* what, std::string_view s) {
  if (s.empty()) return Error(fmt::format("empty {}", what));
  if (s.size() > 65535) return Error(fmt::format("{} is longer than 65,535 bytes", what));
  return {};
}

}  // namespace

struct Session::Impl {
  Impl(int fd, const ClientOptions& o, Deliver deliver, LostHandler on_lost)
      : fd(fd), options(o), deliver(std::move(deliver)), on_lost(std::move(on_lost)),
        last_sent_rep(Clock::now().time_since_epoch().count()), in(o.max_packet_bytes),
        connected_at(Clock::now()) {
    options.password.clear();  // not needed past CONNECT
  }
  ~Impl() { ::close(fd); }

  const int fd;
  ClientOptions options;
  const Deliver deliver;
  const LostHandler on_lost;

  std::mutex write_mu;  // one packet at a time on the socket
  std::atomic<Clock::rep> last_sent_rep;

  std::mutex mu;  // guards open, replies, next_id
  std::condition_variable cv;
  bool open = true;
  std::string closed_cause = "not connected";
  std::map<uint16_t, std::optional<RawPacket>> replies;  // by packet id
  uint16_t next_id = 0;
  std::atomic<bool> closing{false};  // Disconnect or Abort: no lost report

  // Owned by the reader thread.
  Framer in;
  Clock::time_point connected_at;
  bool ping_out = false;
  Clock::time_point ping_sent;
  struct Held {
    std::string topic, payload;
    uint16_t id;
  };
  std::deque<Held> held;
  size_t held_bytes = 0;
  bool grace_over = false;
  int read_timeout_ms = 0;  // 0: none set (blocks)

  std::thread reader;

  // Sends one packet whole; a failure shuts the socket so the reader reports
  // the lost connection.
  Error Send(const std::string& bytes) {
    std::lock_guard lock(write_mu);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error e(fmt::format("write: {}", n < 0 ? ErrnoText(errno) : "closed"));
        ::shutdown(fd, SHUT_RDWR);
        return e;
      }
      done += static_cast<size_t>(n);
    }
    last_sent_rep.store(Clock::now().time_since_epoch().count());
    return {};
  }

  void MarkClosed(const std::string& cause) {
    {
      std::lock_guard lock(mu);
      if (!open) return;
      open = false;
      closed_cause = cause;
    }
    cv.notify_all();
  }

  // Registers a request and returns its packet id, or 0 when closed.
  uint16_t NewRequest() {
    std::lock_guard lock(mu);
    if (!open) return 0;
    for (;;) {
      if (++next_id == 0) next_id = 1;
      if (replies.count(next_id) == 0) break;
    }
    replies[next_id];
    return next_id;
  }

  // Sends a request and waits for the broker's answer to packet id.
  Result<RawPacket> Ask(uint16_t id, const std::string& bytes, const char* answer) {
    if (id == 0) return NotConnected();
    if (Error e = Send(bytes)) {
      std::lock_guard lock(mu);
      replies.erase(id);
      return e;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, options.connect_timeout, [&] { return !open || replies[id].has_value(); });
    auto it = replies.find(id);
    std::optional<RawPacket> got = std::move(it->second);
    replies.erase(it);
    if (got) return std::move(*got);
    if (!open) return Error(closed_cause);
    return Error(fmt::format("no {} within {}s", answer, options.connect_timeout.count()));
  }

  Error NotConnected() {
    std::lock_guard lock(mu);
    return Error(closed_cause);
  }

  void Answer(uint16_t id, RawPacket p) {
    {
      std::lock_guard lock(mu);
      auto it = replies.find(id);
      if (it == replies.end()) return;  // the asker gave up
      it->second = std::move(p);
    }
    cv.notify_all();
  }

  void Ack(uint16_t id) {
    std::string body;
    PutU16(body, id);
    // A failed write shuts the socket; the reader then reports it.
    (void)Send(Encode(0x40, body));
  }

  // Offers held messages again, oldest first; those taken are acknowledged.
  // A subscription may appear on another thread during the pass: once a
  // topic's message stayed held, the later ones of that topic stay too, so a
  // topic's messages are taken in arrival order.
  void OfferHeld() {
    std::vector<std::string> skipped;  // copies: erasing from the deque moves its elements
    for (auto it = held.begin(); it != held.end();) {
      if (std::find(skipped.begin(), skipped.end(), it->topic) != skipped.end() ||
          !deliver(it->topic, it->payload)) {
        skipped.push_back(it->topic);
        ++it;
        continue;
      }
      Ack(it->id);
      held_bytes -= it->payload.size();
      it = held.erase(it);
    }
  }

  void DropHeld(const char* why) {
    for (const auto& h : held) {
      logger::Warn(fmt::format("MQTT 消息无订阅, 已确认并丢弃 ({}): {}", why, h.topic));
      Ack(h.id);
    }
    held.clear();
    held_bytes = 0;
  }

  // Returns an error for a protocol violation.
  Error OnPublish(RawPacket& p) {
    const int qos = (p.flags() >> 1) & 3;
    if (qos == 3) return Error("publish with QoS 3");
    if (qos == 2) return Error("publish with QoS 2, which was never granted");
    size_t at = 0;
    std::string topic;
    uint16_t id = 0;
    if (!GetString(p.body, at, topic)) return Error("publish with a truncated topic");
    if (qos == 1 && (!GetU16(p.body, at, id) || id == 0)) {
      return Error("QoS 1 publish without a packet identifier");
    }
    // The body becomes the payload without a second copy of a large one.
    std::string payload = std::move(p.body);
    payload.erase(0, at);
    if (!held.empty()) OfferHeld();
    // Behind messages of its topic still held (their subscription came just
    // now, on another thread), a message waits its turn with them.
    const bool behind = qos == 1 && std::any_of(held.begin(), held.end(),
                                                [&](const Held& h) { return h.topic == topic; });
    if (!behind && deliver(topic, payload)) {
      if (qos == 1) Ack(id);
      return {};
    }
    if (qos == 0) return {};
    if (!options.durable) {
      Ack(id);  // a plain session holds nothing back
      return {};
    }
    if (grace_over && !behind) {
      logger::Warn("MQTT 消息无订阅, 已确认并丢弃: " + topic);
      Ack(id);
      return {};
    }
    if (held.size() >= kMaxHeld || held_bytes + payload.size() > options.max_packet_bytes) {
      logger::Warn("MQTT 暂存的无订阅消息过多, 已确认并丢弃最早一条: " + held.front().topic);
      Ack(held.front().id);
      held_bytes -= held.front().payload.size();
      held.pop_front();
    }
    held_bytes += payload.size();
    held.push_back(Held{std::move(topic), std::move(payload), id});
    if (behind) OfferHeld();
    return {};
  }

  Error OnPacket(RawPacket& p) {
    uint16_t id = 0;
    size_t at = 0;
    switch (static_cast<PacketType>(p.type())) {
      case PacketType::kPublish:
        return OnPublish(p);
      case PacketType::kSuback:
        if (p.body.size() < 3 || !GetU16(p.body, at, id)) return Error("malformed SUBACK");
        Answer(id, std::move(p));
        // A new subscription may take what was held back.
        if (!held.empty()) OfferHeld();
        return {};
      case PacketType::kUnsuback:
      case PacketType::kPuback:
        if (p.body.size() != 2 || !GetU16(p.body, at, id)) return Error("malformed acknowledgement");
        Answer(id, std::move(p));
        return {};
      case PacketType::kPingresp:
        if (!p.body.empty()) return Error("malformed PINGRESP");
        ping_out = false;
        return {};
      default:
        return Error(fmt::format("unexpected packet type {}", p.type()));
    }
  }

  // Sends PINGREQ when nothing was sent for keep_alive.
  Error KeepAlive(Clock::time_point now) {
    const auto k = options.keep_alive;
    if (k.count() <= 0 || ping_out) return {};
    const Clock::time_point sent{Clock::duration(last_sent_rep.load())};
    if (now - sent < k) return {};
    ping_out = true;
    ping_sent = now;
    return Send(Encode(0xc0, {}));
  }

  // Called when nothing is left to read: the PINGRESP is overdue once the
  // last PINGREQ is ping_timeout (at most keep_alive) old. (A handler that ran long may have kept
  // the answer unread; it is only missing when the socket has nothing more.)
  Error PingOverdue(Clock::time_point now) const {
    const auto limit = std::min(options.keep_alive, options.ping_timeout);
    if (!ping_out || now - ping_sent < limit) return {};
    return Error(fmt::format("no PINGRESP within {}s", limit.count()));
  }

  // Sets the socket's receive timeout, when it changed.
  void SetReadTimeout(int ms) {
    if (ms == read_timeout_ms) return;
    timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    read_timeout_ms = ms;
  }

  // Time until the reader must look at its timers again.
  int PollMs(Clock::time_point now) const {
    milliseconds wait(1000);
    if (!held.empty() && !grace_over) {
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(connected_at + options.unrouted_grace - now));
    }
    return std::max<int>(10, static_cast<int>(wait.count()));
  }

  // The reader thread: whatever ends it (even running out of memory) ends
  // the connection and is reported as its cause.
  void Read() {
    std::string cause;
    try {
      cause = ReadUntilLost();
    } catch (const std::exception& e) {
      cause = std::string("reader failed: ") + e.what();
    } catch (...) {
      cause = "reader failed";
    }
    ::shutdown(fd, SHUT_RDWR);
    MarkClosed(cause);
    if (closing.load() || !on_lost) return;
    try {
      on_lost(cause);
    } catch (...) {
      logger::Error("MQTT Lost Handler错误: " + cause);
    }
  }

  // Reads and handles packets until the connection ends; returns the cause.
  std::string ReadUntilLost() {
    std::string chunk(64 * 1024, '\0');
    std::string cause;
    for (;;) {
      RawPacket p;
      Result<bool> next = false;
      while ((next = in.Next(p)) && *next) {
        if (Error e = OnPacket(p)) {
          cause = "protocol violation: " + e.text();
          break;
        }
        p = RawPacket{};
      }
      if (!next) cause = "protocol violation: " + next.error().text();
      if (!cause.empty()) break;

      const auto now = Clock::now();
      if (!grace_over && now - connected_at >= options.unrouted_grace) {
        grace_over = true;
        if (!held.empty()) OfferHeld();
        DropHeld("no subscription after the start-up grace");
      }
      if (Error e = KeepAlive(now)) {
        cause = e.text();
        break;
      }
      // One blocking recv per wake, bounded by the timers' next due time:
      // a poll before it would cost a second system call per message.
      SetReadTimeout(PollMs(now));
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Error e = PingOverdue(Clock::now())) {
          cause = e.text();
          break;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cause = n == 0 ? "connection closed by the broker" : "read: " + ErrnoText(errno);
        break;
      }
      in.Append(chunk.data(), static_cast<size_t>(n));
    }
    return cause;
  }

  // Calls deliver, turning what it throws into "taken": the message is then
  // acknowledged, as a failing handler's message is with automatic
  // acknowledgements.
  static Deliver Guard(Deliver d) {
    return [d = std::move(d)](const std::string& topic, const std::string& payload) {
      try {
        return d(topic, payload);
      } catch (...) {
        logger::Error("MQTT 消息处理错误: " + topic);
        return true;
      }
    };
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  Disconnect();
  if (impl_->reader.joinable()) impl_->reader.join();
}

Result<std::unique_ptr<Session>> Session::Connect(const ClientOptions& o, Deliver deliver,
                                                  LostHandler on_lost) {
  if (Error e = CheckString("client id", o.client_id)) return e;
  const auto deadline = Clock::now() + o.connect_timeout;
  auto fd = Dial(o.host, o.port, deadline);
  if (!fd) return fd.error();
  auto impl = std::make_unique<Impl>(*fd, o, Impl::Guard(std::move(deliver)), std::move(on_lost));

  // A send that makes no progress for this long fails rather than hangs.
  timeval tv{static_cast<time_t>(std::max<int64_t>(1, o.connect_timeout.count())), 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);  // 3.1.1
  // Durable: clean session off, so the broker keeps the session.
  uint8_t flags = o.durable ? 0 : 0x02;
  const bool user = !o.username.empty();
  const bool pass = user && !o.password.empty();
  if (user) flags |= 0x80;
  if (pass) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  PutU16(body, static_cast<uint16_t>(std::clamp<int64_t>(o.keep_alive.count(), 0, 65535)));
  PutString(body, o.client_id);
  if (user) PutString(body, o.username.substr(0, 65535));
  if (pass) PutString(body, o.password.substr(0, 65535));
  if (Error e = impl->Send(Encode(0x10, body))) return e;

  // CONNACK; whatever follows it stays in the framer for the reader.
  RawPacket p;
  std::string chunk(4096, '\0');
  for (;;) {
    auto next = impl->in.Next(p);
    if (!next) return Error("protocol violation: " + next.error().text());
    if (*next) break;
    pollfd pf{*fd, POLLIN, 0};
    int rc = ::poll(&pf, 1, RemainingMs(deadline));
    if (rc == 0) return Error(fmt::format("no CONNACK within {}s", o.connect_timeout.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + ErrnoText(errno));
    }
    ssize_t n = ::recv(*fd, chunk.data(), chunk.size(), 0);
    if (n == 0) return Error("connection closed by the broker before CONNACK");
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + ErrnoText(errno));
    }
    impl->in.Append(chunk.data(), static_cast<size_t>(n));
  }
  if (static_cast<PacketType>(p.type()) != PacketType::kConnack || p.body.size() != 2) {
    return Error("protocol violation: expected CONNACK");
  }
  if (uint8_t code = static_cast<uint8_t>(p.body[1]); code != 0) {
    return Error(fmt::format("connection refused: {} ({})", ConnackText(code), code));
  }
  impl->connected_at = Clock::now();
  Impl* raw = impl.get();
  raw->reader = std::thread([raw] { raw->Read(); });
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Error Session::Subscribe(const std::string& filter) {
  if (Error e = CheckString("topic filter", filter)) return e;
  const uint16_t id = impl_->NewRequest();
  std::string body;
  PutU16(body, id);
  PutString(body, filter);
  const uint8_t qos = impl_->options.durable ? 1 : 0;
  body.push_back(static_cast<char>(qos));
  auto reply = impl_->Ask(id, Encode(0x82, body), "SUBACK");
  if (!reply) return reply.error();
  const auto code = static_cast<uint8_t>(reply->body[2]);
  if (code == 0x80) return Error("subscription refused by the broker: " + filter);
  // A lower grant would not be durable; any grant serves a plain session.
  if (qos == 1 && code != 1) return Error(fmt::format("the broker granted QoS {} for {}, not 1", code, filter));
  return {};
}

Error Session::Unsubscribe(const std::string& filter) {
  if (Error e = CheckString("topic filter", filter)) return e;
  const uint16_t id = impl_->NewRequest();
  std::string body;
  PutU16(body, id);
  PutString(body, filter);
  auto reply = impl_->Ask(id, Encode(0xa2, body), "UNSUBACK");
  return reply ? Error() : reply.error();
}

Error Session::Publish(const std::string& topic, std::string_view payload, int qos) {
  if (Error e = CheckString("topic", topic)) return e;
  if (topic.find_first_of("+#") != std::string::npos) return Error("wildcard in a publish topic");
  if (qos != 0 && qos != 1) return Error("only QoS 0 and 1 are published");
  if (payload.size() > kProtocolMaxPacket - topic.size() - 4) return Error("payload too large");
  std::string body;
  PutString(body, topic);
  if (qos == 0) {
    if (!IsConnected()) return impl_->NotConnected();
    body.append(payload);
    return impl_->Send(Encode(0x30, body));
  }
  const uint16_t id = impl_->NewRequest();
  PutU16(body, id);
  body.append(payload);
  auto reply = impl_->Ask(id, Encode(0x32, body), "PUBACK");
  return reply ? Error() : reply.error();
}

void Session::Disconnect() {
  if (impl_->closing.exchange(true)) return;
  if (IsConnected()) (void)impl_->Send(Encode(0xe0, {}));
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->MarkClosed("disconnected");
}

void Session::Abort() {
  if (impl_->closing.exchange(true)) return;
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->MarkClosed("disconnected");
}

bool Session::IsConnected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

}  // namespace service::mq::mqtt
