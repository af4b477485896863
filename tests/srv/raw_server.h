#pragma once
// A loopback HTTP/1.1 server for tests: records each request exactly as it
// came over the wire and answers with a canned reply, one connection per
// request. Runs on its own thread until destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace srv::testing {

struct RawRequest {
  std::string head;  // request line and header lines, CRLF kept
  std::string body;
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
  // True when a header line "Name: value" is present exactly so.
  bool HasLine(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
  // True when any header line starts with name + ":" (case-insensitive).
  bool HasHeader(std::string name) const {
    std::string lower_head = head;
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower_head.find("\r\n" + name + ":") != std::string::npos;
  }
};

// A socket listening on a free loopback port; port receives its number.
inline int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

class RawServer {
 public:
  // reply: the full response bytes sent to every request (a function of the
  // request's index so redirects can be staged).
  explicit RawServer(std::function<std::string(size_t index, const RawRequest&)> reply)
      : reply_(std::move(reply)) {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~RawServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  static std::string Reply(int status, const std::string& body,
                           const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" +
           body;
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      Handle(conn);
      ::close(conn);
    }
  }

  void Handle(int conn) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t want = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          want = header_end + 4 + ContentLength(data.substr(0, header_end));
        }
      }
      if (header_end != std::string::npos && data.size() >= want) break;
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (header_end == std::string::npos) return;
    RawRequest req{data.substr(0, header_end + 2), data.substr(header_end + 4)};
    size_t index;
    {
      std::lock_guard lock(mu_);
      ++connections_;
      index = requests_.size();
      requests_.push_back(req);
    }
    const std::string out = reply_(index, req);
    ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
  }

  static size_t ContentLength(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = head.find("\r\ncontent-length:");
    if (pos == std::string::npos) return 0;
    return std::stoul(head.substr(pos + 17));
  }

  std::function<std::string(size_t, const RawRequest&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<RawRequest> requests_;
  size_t connections_ = 0;
  std::jthread thread_;
};

}  // namespace srv::testing
