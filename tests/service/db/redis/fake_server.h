#pragma once
// A scripted Redis server on loopback for unit tests: it parses the commands
// each connection sends, records them, and answers with what the handler
// returns (raw RESP text). Connections can be cut from the server side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace redistest {

using Command = std::vector<std::string>;

class FakeServer {
 public:
  // Answers +OK to everything unless a handler is given.
  explicit FakeServer(std::function<std::string(const Command&)> handler = nullptr)
      : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeServer() {
    stop_ = true;
    accept_thread_.join();
    ::close(listen_fd_);
    CutAll();
    for (auto& t : conn_threads_) t.join();
  }

  int port() const { return port_; }
  // Every command received, per connection in the order connections came.
  std::vector<std::vector<Command>> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(received_.size());
  }
  // Closes every open connection from the server side.
  void CutAll() {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      const size_t index = received_.size();
      received_.emplace_back();
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  void Serve(int fd, size_t index) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      Command cmd;
      size_t used = 0;
      while (!Parse(buf, cmd, used)) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          Forget(fd);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, used);
      {
        std::lock_guard lock(mu_);
        received_[index].push_back(cmd);
      }
      const std::string reply = handler_ ? handler_(cmd) : "+OK\r\n";
      if (reply.empty()) {  // the handler asks to hang up
        ::shutdown(fd, SHUT_RDWR);
        continue;
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  void Forget(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  // One RESP array of bulk strings from the front of buf.
  static bool Parse(const std::string& buf, Command& cmd, size_t& used) {
    size_t pos = 0;
    auto line = [&](std::string& out) {
      auto end = buf.find("\r\n", pos);
      if (end == std::string::npos) return false;
      out = buf.substr(pos, end - pos);
      pos = end + 2;
      return true;
    };
    std::string head;
    if (!line(head) || head.empty() || head[0] != '*') return false;
    const int count = std::stoi(head.substr(1));
    cmd.clear();
    for (int i = 0; i < count; ++i) {
      std::string len;
      if (!line(len)) return false;
      const size_t n = std::stoul(len.substr(1));
      if (buf.size() < pos + n + 2) return false;
      cmd.push_back(buf.substr(pos, n));
      pos += n + 2;
    }
    used = pos;
    return true;
  }

  std::function<std::string(const Command&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conn_threads_;
  std::vector<std::vector<Command>> received_;
  std::vector<int> open_fds_;
};

inline std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

}  // namespace redistest
