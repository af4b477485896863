// libFuzzer entry: any bytes as what a client sends on one connection to a
// live server on loopback (request lines, header fields, bodies of a length
// or chunked, trailers, several requests pipelined), then its half of the
// connection closes. Small limits put every cap within reach. Whatever
// arrives, every reply is HTTP, the connection ends, and once it has ended
// the server holds neither the connection nor any body. Memory is checked by
// libFuzzer's -rss_limit_mb (scripts/fuzz.sh gives this target 256 MiB).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/http/http.h"

namespace {

using namespace std::chrono_literals;
using service::http::Exchange;
using service::http::Outcome;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "connection fuzz: %s\n", what);
  __builtin_trap();
}

// The service's error reply: one JSON member.
void JsonErrors(const Outcome& error, Exchange& x) {
  int code = 400;
  std::string message = "Bad Request";
  if (const auto* he = error.As<service::http::HttpError>()) code = he->code(), message = he->message();
  if (x.response().committed()) return;
  x.response().Json(code, "{\"_other\":\"" + message + "\"}\n");
}

service::http::Server& LiveServer() {
  static service::http::Server* server = [] {
    service::http::ServerOptions o;
    o.io_threads = 1;
    o.header_limit = 4096;
    o.body_limit = 16 << 10;
    o.max_buffered_bytes = 24 << 10;
    o.read_header_timeout = 5s;
    o.read_timeout = 5s;
    o.idle_timeout = 5s;
    o.write_timeout = 5s;
    auto* s = new service::http::Server(o);
    service::http::CorsConfig cors;
    cors.expose_headers = {"count", "token"};
    s->Use(service::http::Cors(cors));
    s->UseForRefusals(service::http::Cors(cors));
    s->Use(service::http::Recover());
    s->SetErrorHandler(JsonErrors);
    s->GET("/hello", [](Exchange& x) {
      x.response().String(200, "hi");
      return Outcome();
    });
    s->Any("/echo/*", [](Exchange& x) {
      x.response().String(200, x.request().body);
      return Outcome();
    });
    s->POST("/fail", [](Exchange&) -> Outcome { throw std::runtime_error("handler failed"); });
    if (s->Listen("127.0.0.1:0")) Fail("listen");
    // Serves for the life of the process: neither the server nor its thread
    // is ever destroyed, so the process's exit does not wait on them.
    static auto* serving = new std::jthread([s] { s->Serve(); });
    (void)serving;
    return s;
  }();
  return *server;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) Fail("connect");
  return fd;
}

// Sends everything while taking the replies (so that neither side waits on
// the other's full buffer), half-closes, and reads until the server closes.
std::string Converse(int fd, const uint8_t* data, size_t size) {
  std::string replies;
  size_t sent = 0;
  bool half_closed = false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (sent == size && !half_closed) {
      ::shutdown(fd, SHUT_WR);
      half_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = size;  // the server closed: nothing more goes
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        replies.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        return replies;
      }
    }
  }
  Fail("the server did not end the connection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& server = LiveServer();
  const int fd = Connect(server.Port());
  const std::string replies = Converse(fd, data, size);
  // A reset rather than a lingering close: no time-wait piles up across runs.
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
  if (!replies.empty() && !replies.starts_with("HTTP/1.")) Fail("a reply that is not HTTP");
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (server.Connections() != 0) {
    if (std::chrono::steady_clock::now() > end) Fail("the server kept the connection");
    std::this_thread::sleep_for(100us);
  }
  if (server.BufferedBytes() != 0) Fail("bodies still charged after the connection ended");
  return 0;
}
