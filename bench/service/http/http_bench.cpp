// Cost of the server's request path: the middleware chain, routing and the
// JSON error reply in memory, and whole keep-alive exchanges over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <thread>

#include "service/http/http.h"
#include "service/restful-api/error_handler.h"

namespace {
using namespace service;

void Configure(http::Server& server) {
  http::CorsConfig cors;
  cors.allow_headers = {"Authorization", "Origin", "Content-Type", "Accept"};
  cors.expose_headers = {"count", "token"};
  server.Use(http::Cors(cors));
  server.Use(http::Recover());
  server.SetErrorHandler(restful::HTTPErrorHandler);
  auto g = server.Group("/gatewayHttpclient");
  g.Use(http::Gzip(5));
  g.PUT("/reload", [](http::Exchange& x) {
    x.response().Json(200, "{\"message\":\"ok\"}\n");
    return http::Outcome();
  });
  g.Any("/*", http::NotFoundHandler);
}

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
    auto res = server.ServeRequest(http::Request::Make("GET", "/x?pretty"));
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_InMemoryNotFoundJson);

void BM_LoopbackKeepAliveExchange(benchmark::State& state) {
  http::Server server;
  Configure(server);
  if (server.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen failed");
    return;
  }
  std::jthread serving([&server] { server.Serve(); });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())});
  const std::string request = "PUT /gatewayHttpclient/reload HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n";
  std::string reply;
  char buf[4096];
  for (auto _ : state) {
    boost::asio::write(s, boost::asio::buffer(request));
    reply.clear();
    // The reply ends with the body "{\"message\":\"ok\"}\n".
    while (reply.size() < 4 || reply.compare(reply.size() - 2, 2, "}\n") != 0) {
      size_t n = s.read_some(boost::asio::buffer(buf));
      reply.append(buf, n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  s.close();
  server.Close();
}
BENCHMARK(BM_LoopbackKeepAliveExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
