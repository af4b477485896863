#pragma once
// The HTTP server: Boost.Beast on a small fixed pool of I/O threads; each
// request's handler runs on a thread of its own (TaskPool), so a handler that
// blocks delays neither the I/O of other connections nor another request.
//
// Every connection costs bounded time: its request head must arrive within
// read_header_timeout and its body within read_timeout, an idle kept-alive
// connection closes after idle_timeout, and a reply the peer does not take
// within write_timeout ends the connection. Beyond max_connections new
// connections are accepted and closed at once. A request refused for a time
// limit (408), a size cap (413, 431), a malformed or oversized chunk line or
// trailer section (400) or the body budget (503) is answered through the
// middleware of UseForRefusals and the error handler, then the connection
// closes.
//
// Memory per connection is bounded: the read buffer never holds more than
// header_limit bytes, so a chunk-size line, its extensions or the trailer
// section cannot grow past it. The bodies of all requests being read or
// handled share max_buffered_bytes; a request whose body would pass it is
// answered 503 at once, before its body is read.
//
// Middleware given to Server::Use runs around every request, routed or not;
// middleware of a group is taken by a route at the moment the route is added.
// A handler's failure goes to the error handler (SetErrorHandler). See
// http.h for a usage example.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/http/exchange.h"
#include "service/http/router.h"

namespace service::http {

struct ServerOptions {
  int io_threads = 2;
  // Request threads kept idle for the next burst (more are made on demand).
  int idle_workers = 4;
  // Largest request body accepted; a larger one is answered 413.
  size_t body_limit = 32u << 20;
  // Largest request line plus header fields; a larger one is answered 431.
  uint32_t header_limit = 1u << 20;
  // From the connection's first byte of a request to the end of its head.
  std::chrono::milliseconds read_header_timeout{10'000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds read_timeout{60'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Sending one reply.
  std::chrono::milliseconds write_timeout{60'000};
  size_t max_connections = 4096;
  // The request bodies held at once, all connections together.
  uint64_t max_buffered_bytes = uint64_t{256} << 20;
};

class Server;

// A path prefix with its own middleware. Copies share nothing: a route takes
// the group's middleware as it is when the route is added.
class RouteGroup {
 public:
  RouteGroup(Server& server, std::string prefix, std::vector<Middleware> middleware)
      : server_(&server), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  void Use(Middleware m) { middleware_.push_back(std::move(m)); }
  // A sub-group: this group's prefix and middleware, plus its own.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {}) const;

  void Add(std::string method, std::string_view path, HandlerFunc handler);
  void GET(std::string_view path, HandlerFunc h) { Add("GET", path, std::move(h)); }
  void HEAD(std::string_view path, HandlerFunc h) { Add("HEAD", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Add("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Add("PUT", path, std::move(h)); }
  void PATCH(std::string_view path, HandlerFunc h) { Add("PATCH", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Add("DELETE", path, std::move(h)); }
  // A route that serves every method.
  void Any(std::string_view path, HandlerFunc h) { Add(std::string(kAnyMethod), path, std::move(h)); }

  const std::string& prefix() const { return prefix_; }

 private:
  Server* server_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // closes and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Middleware around every request, routed or not, in the order added.
  // Call before serving.
  void Use(Middleware m);
  // Middleware around the server's own refusals (a time limit or size cap
  // passed before the request could be routed), such as CORS. Call before
  // serving.
  void UseForRefusals(Middleware m);
  void SetErrorHandler(ErrorHandler handler);

  // Routes at the root, without group middleware.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {});
  void Add(std::string method, std::string_view path, HandlerFunc handler);
  void GET(std::string_view path, HandlerFunc h) { Add("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Add("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Add("PUT", path, std::move(h)); }
  void Any(std::string_view path, HandlerFunc h) { Add(std::string(kAnyMethod), path, std::move(h)); }

  // Runs a request through the middleware, routing and error handler, with
  // no network: the reply as it would be sent.
  Response ServeRequest(Request request);
  // Connections open now.
  size_t Connections() const;
  // Bytes of request bodies held now, against max_buffered_bytes.
  uint64_t BufferedBytes() const;

  // Binds and listens on "host:port" ("[::1]:80", ":9000" for every
  // interface, port 0 for any free port).
  Error Listen(std::string_view address);
  // The bound port after Listen.
  int Port() const;
  // Serves until Close; an error only when serving could not run.
  Error Serve();
  Error ListenAndServe(std::string_view address);
  // Closes the listener and every open connection at once, without waiting
  // for requests in progress. Safe to call more than once.
  Error Close();

  struct Impl;  // opaque; public only for the connection code beside it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::http
