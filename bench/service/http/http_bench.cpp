// Cost of the server's request path: the middleware chain, routing and the
// JSON error reply in memory, and whole keep-alive exchanges over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/http/http.h"
#include "service/restful-api/error_handler.h"

namespace {
using namespace service;

// Shared by all the benchmarks here, so the in-memory and loopback figures are for the same
// middleware, routes and error handler.
void Configure(http::Server& server) {
  http::CorsConfig cors;
  cors.allow_headers = {"Authorization", "Origin", "Content-Type", "Accept"};
  cors.expose_headers = {"count", "token"};
  server.Use(http::Cors(cors));
  server.Use(http::Recover());
  server.SetErrorHandler(restful::HTTPErrorHandler);
  auto g = server.Group("/gatewayHttpclient");
  // Applies to this group only: /x bypasses it, while /gatewayHttpclient/nowhere belongs to the
  // group.
  g.Use(http::Gzip(5));
  g.PUT("/reload", [](http::Exchange& x) {
    // The closing "}\n" matters: the loopback client takes these two bytes as the end of the
    // reply.
    x.response().Json(200, "{\"message\":\"ok\"}\n");
    return http::Outcome();
  });
  // Catches the group's unknown paths, such as /gatewayHttpclient/nowhere, which the
  // hanging-requests benchmark asks for.
  g.Any("/*", http::NotFoundHandler);
}

// The server never listens; the request goes straight to ServeRequest. Building the request is
// part of the time.
void BM_InMemoryRoutedReply(benchmark::State& state) {
  http::Server server;
  Configure(server);
  for (auto _ : state) {
    auto res = server.ServeRequest(http::Request::Make("PUT", "/gatewayHttpclient/reload"));
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_InMemoryRoutedReply);

void BM_InMemoryNotFoundJson(benchmark::State& state) {
  http::Server server;
  Configure(server);
  for (auto _ : state) {
    // The path lies outside the group and matches no route, so this times the error reply without
    // the group's gzip.
    auto res = server.ServeRequest(http::Request::Make("GET", "/x?pretty"));
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_InMemoryNotFoundJson);

void BM_LoopbackKeepAliveExchange(benchmark::State& state) {
  http::Server server;
  Configure(server);
  // Port 0 lets the system pick a free port, which Port() gives back for the connect below.
  // Listening before the serving thread starts means the connect can't come too early.
  if (server.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen failed");
    return;
  }
  std::jthread serving([&server] { server.Serve(); });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())});
  // HTTP/1.1 keeps the connection open by default, so one socket carries all iterations. No
  // Accept-Encoding is sent, as the read loop needs a plain body to find its end.
  const std::string request = "PUT /gatewayHttpclient/reload HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n";
  std::string reply;
  char buf[4096];
  for (auto _ : state) {
    boost::asio::write(s, boost::asio::buffer(request));
    reply.clear();
    // The reply ends with the body "{\"message\":\"ok\"}\n".
    while (reply.size() < 4 || reply.compare(reply.size() - 2, 2, "}\n") != 0) {
      // One read may bring only part of the reply, so the pieces are gathered until the end shows.
      // The next request is sent only after that, so two replies never mix in the buffer.
      size_t n = s.read_some(boost::asio::buffer(buf));
      reply.append(buf, n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  s.close();
  // Must come before the scope ends: the jthread joins in its destructor and would wait for as
  // long as Serve() runs.
  server.Close();
}
BENCHMARK(BM_LoopbackKeepAliveExchange)->UseRealTime();

// Keep-alive 404 exchanges (the JSON error reply, CORS, gzip group) while
// state.range(0) requests hang in a handler, as debug calls waiting on a
// stuck endpoint do: the time per iteration is what another route costs then.
void BM_LoopbackNotFoundWhileRequestsHang(benchmark::State& state) {
  const int hanging = static_cast<int>(state.range(0));
  std::mutex mu;
  std::condition_variable cv;
  // The mutex guards both inside and open. They are declared before the server and its thread, so
  // they outlive the handlers that refer to them.
  int inside = 0;
  bool open = false;
  http::Server server;
  Configure(server);
  server.GET("/hang", [&](http::Exchange& x) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // The predicate covers spurious wakeups, and a request that arrives after the opening passes
    // straight through.
    cv.wait(lock, [&] { return open; });
    x.response().String(200, "done");
    return http::Outcome();
  });
  if (server.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen failed");
    return;
  }
  std::jthread serving([&server] { server.Serve(); });
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint at{boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<uint16_t>(server.Port())};
  std::vector<boost::asio::ip::tcp::socket> stuck;
  for (int i = 0; i < hanging; ++i) {
    // Each hanging request gets a connection of its own, kept in the vector so that it stays open
    // during the measurement.
    stuck.emplace_back(io).connect(at);
    boost::asio::write(stuck.back(), boost::asio::buffer(std::string("GET /hang HTTP/1.1\r\nHost: b\r\n\r\n")));
  }
  {
    std::unique_lock lock(mu);
    // Timing starts only once all the requests are inside the handler; with none to wait for, the
    // condition holds at once.
    cv.wait(lock, [&] { return inside == hanging; });
  }
  boost::asio::ip::tcp::socket s(io);
  s.connect(at);
  const std::string request = "GET /gatewayHttpclient/nowhere HTTP/1.1\r\nHost: b\r\n\r\n";
  std::string reply;
  char buf[4096];
  for (auto _ : state) {
    boost::asio::write(s, boost::asio::buffer(request));
    reply.clear();
    while (reply.size() < 4 || reply.compare(reply.size() - 2, 2, "}\n") != 0) {
      size_t n = s.read_some(boost::asio::buffer(buf));
      reply.append(buf, n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so a handler between checking the predicate and going to sleep
    // can't miss the notification. The handlers are released before Close() so that they can
    // finish.
    open = true;
  }
  cv.notify_all();
  s.close();
  server.Close();
}
// The run with 0 hanging requests is the baseline for the one with 64.
BENCHMARK(BM_LoopbackNotFoundWhileRequestsHang)->Arg(0)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
