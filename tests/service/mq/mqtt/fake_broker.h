#pragma once
// MQTT broker stand-ins on loopback. MqttBroker records the CONNECT
// packet, answers CONNACK, then either keeps the connection (answering pings)
// or drops it to simulate a lost broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// A socket listening on a free loopback port, for one client.
inline int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  ::listen(fd, 1);
  return fd;
}

struct ConnectPacket {
  std::string protocol;
  int level = -1;
  uint8_t flags = 0;
  int keep_alive = -1;
  std::string client_id;
  std::string username;
  std::string password;
};

class MqttBroker {
 public:
  explicit MqttBroker(bool drop_after_connack) : drop_(drop_after_connack) {
    listen_fd_ = ListenOnLoopback(port_);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~MqttBroker() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
  }
  int port() const { return port_; }
  // Valid once connected() is true.
  const ConnectPacket& connect() const { return packet_; }
  bool connected() const { return connected_; }

 private:
  bool ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(conn_fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Reads one packet: its type byte and body.
  bool ReadPacket(uint8_t& type, std::vector<uint8_t>& body) {
    if (!ReadFull(&type, 1)) return false;
    size_t len = 0, mult = 1;
    for (uint8_t b = 0x80; b & 0x80; mult *= 128) {
      if (!ReadFull(&b, 1)) return false;
      len += (b & 0x7f) * mult;
    }
    body.resize(len);
    return len == 0 || ReadFull(body.data(), len);
  }
  static std::string Field(const std::vector<uint8_t>& b, size_t& at) {
    if (at + 2 > b.size()) return {};
    size_t n = (b[at] << 8) | b[at + 1];
    std::string s(b.begin() + static_cast<long>(at) + 2, b.begin() + static_cast<long>(at + 2 + n));
    at += 2 + n;
    return s;
  }
  void Serve() {
    conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (conn_fd_ < 0) return;
    uint8_t type;
    std::vector<uint8_t> body;
    if (!ReadPacket(type, body) || (type >> 4) != 1) return;
    size_t at = 0;
    packet_.protocol = Field(body, at);
    packet_.level = body[at];
    packet_.flags = body[at + 1];
    packet_.keep_alive = (body[at + 2] << 8) | body[at + 3];
    at += 4;
    packet_.client_id = Field(body, at);
    if (packet_.flags & 0x80) packet_.username = Field(body, at);
    if (packet_.flags & 0x40) packet_.password = Field(body, at);
    const uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
    [[maybe_unused]] auto w = ::write(conn_fd_, connack, sizeof connack);
    connected_ = true;
    if (drop_) {
      ::shutdown(conn_fd_, SHUT_RDWR);
      return;
    }
    while (ReadPacket(type, body)) {
      if ((type >> 4) == 12) {  // PINGREQ
        const uint8_t pingresp[] = {0xd0, 0x00};
        [[maybe_unused]] auto w2 = ::write(conn_fd_, pingresp, sizeof pingresp);
      }
    }
  }

  bool drop_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  ConnectPacket packet_;
  std::atomic<bool> connected_{false};
  std::jthread thread_;
};

}  // namespace fake

namespace fake {

// A one-connection broker stand-in that the test drives: it answers CONNECT
// with the given CONNACK code, SUBSCRIBE with a grant of QoS 1, UNSUBSCRIBE
// with UNSUBACK and (when asked) PINGREQ with PINGRESP, records every packet
// the client sends, and writes whatever raw bytes the test gives it.
class ScriptedBroker {
 public:
  struct Packet {
    uint8_t header;
    std::vector<uint8_t> body;
    uint8_t type() const { return header >> 4; }
  };

  explicit ScriptedBroker(uint8_t connack_code = 0, bool answer_pings = true)
      : code_(connack_code), answer_pings_(answer_pings) {
    listen_fd_ = ListenOnLoopback(port_);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~ScriptedBroker() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
  }
  int port() const { return port_; }

  // Writes raw bytes to the client once it is connected.
  void Send(const std::string& bytes) {
    while (!connected_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(write_mu_);
    [[maybe_unused]] auto w = ::write(conn_fd_, bytes.data(), bytes.size());
  }
  // The return code of later SUBACKs (1 grants QoS 1, 0x80 refuses).
  void SetGrant(uint8_t code) { grant_ = code; }
  // Closes the connection as a failing broker would.
  void Drop() {
    while (!connected_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::shutdown(conn_fd_, SHUT_RDWR);
  }

  // Packets received after CONNECT, in order; the first is CONNECT itself.
  std::vector<Packet> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until a packet of the type arrived; true when it did.
  bool WaitFor(uint8_t type, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& p : Received()) {
        if (p.type() == type) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  bool ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(conn_fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool ReadPacket(Packet& p) {
    if (!ReadFull(&p.header, 1)) return false;
    size_t len = 0, mult = 1;
    for (uint8_t b = 0x80; b & 0x80; mult *= 128) {
      if (!ReadFull(&b, 1)) return false;
      len += (b & 0x7f) * mult;
    }
    p.body.resize(len);
    return len == 0 || ReadFull(p.body.data(), len);
  }
  void Write(std::initializer_list<uint8_t> bytes) {
    std::lock_guard lock(write_mu_);
    std::vector<uint8_t> v(bytes);
    [[maybe_unused]] auto w = ::write(conn_fd_, v.data(), v.size());
  }
  void Serve() {
    conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (conn_fd_ < 0) return;
    Packet p;
    if (!ReadPacket(p) || p.type() != 1) return;
    {
      std::lock_guard lock(mu_);
      received_.push_back(p);
    }
    Write({0x20, 0x02, 0x00, code_});
    connected_ = true;
    while (ReadPacket(p)) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(p);
      }
      const uint8_t id_hi = p.body.size() > 1 ? p.body[0] : 0, id_lo = p.body.size() > 1 ? p.body[1] : 0;
      switch (p.type()) {
        case 8: Write({0x90, 0x03, id_hi, id_lo, grant_.load()}); break;
        case 10: Write({0xb0, 0x02, id_hi, id_lo}); break;
        case 12:
          if (answer_pings_) Write({0xd0, 0x00});
          break;
        default: break;
      }
    }
  }

  uint8_t code_;
  bool answer_pings_;
  std::atomic<uint8_t> grant_{1};
  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  int port_ = 0;
  std::mutex mu_, write_mu_;
  std::vector<Packet> received_;
  std::atomic<bool> connected_{false};
  std::jthread thread_;
};

}  // namespace fake
