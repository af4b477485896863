#pragma once
// A loopback HTTP/1.1 server for tests of connection reuse: serves any number
// of requests per connection (no "Connection: close"), and counts the
// connections it accepted and the ones the client has closed since.
//
//   KeepAliveServer server;
//   Send({"POST", server.Url("/a"), ...});
//   EXPECT_EQ(server.Opened(), 1u);
//   server.WaitClosed(1);
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "srv/raw_server.h"

namespace srv::testing {

class KeepAliveServer {
 public:
  // delay: how long each reply waits.
  explicit KeepAliveServer(std::chrono::milliseconds delay = {}) : delay_(delay) {
    fd_ = ListenOnLoopback(port_);
    accept_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~KeepAliveServer() {
    accept_.request_stop();
    accept_.join();
    for (auto& t : connections_) t.request_stop();
    connections_.clear();  // joins
    ::close(fd_);
  }

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  size_t Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  size_t Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits (generously) until the client has closed n connections; true then.
  bool WaitClosed(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= n; });
  }
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_ >= n; });
  }
  size_t Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::lock_guard lock(mu_);
      ++opened_;
      connections_.emplace_back([this, conn](std::stop_token s) { Serve(s, conn); });
    }
  }

  // Answers each request on the connection with 200 "ok" until the client
  // closes it.
  void Serve(std::stop_token stop, int conn) {
    std::string data;
    char buf[4096];
    bool peer_closed = false;
    while (!stop.stop_requested()) {
      size_t end;
      while ((end = data.find("\r\n\r\n")) != std::string::npos) {
        const size_t want = end + 4 + ContentLength(data.substr(0, end));
        if (data.size() < want) break;
        data.erase(0, want);
        std::this_thread::sleep_for(delay_);
        {
          std::lock_guard lock(mu_);  // counted before the client can see the reply
          ++requests_;
          cv_.notify_all();
        }
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      }
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) {
        peer_closed = true;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(conn);
    if (peer_closed) {
      std::lock_guard lock(mu_);
      ++closed_;
      cv_.notify_all();
    }
  }

  static size_t ContentLength(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = head.find("\r\ncontent-length:");
    if (pos == std::string::npos) return 0;
    return std::stoul(head.substr(pos + 17));
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t opened_ = 0, closed_ = 0, requests_ = 0;
  std::list<std::jthread> connections_;
  std::jthread accept_;  // last: stopped first
};

}  // namespace srv::testing
