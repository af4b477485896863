// The latency the authorization filter adds to a request: the service's chain
// (CORS, recovery, error reply) with and without the filter, the user record
// read from the Redis of scripts/servers.sh on loopback:
//   scripts/servers.sh run -- build/bench/service/middleware/auth_bench
// Each benchmark reports the median and the 99th percentile of its requests
// (p50_us, p99_us); the added latency is the difference of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "service/db/redis/client.h"
#include "service/http/middleware.h"
#include "service/http/server.h"
#include "service/middleware/auth.h"
#include "service/restful-api/error_handler.h"
#include "service/token/token.h"

namespace {

namespace http = service::http;
namespace redis = service::db::redis;

const std::string kSecret = "0123456789abcdef";
const std::string kUser = "bench-auth-user";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::shared_ptr<redis::PoolClient> Users() {
  static std::shared_ptr<redis::PoolClient> client = [] {
    redis::PoolClient::Options o;
    o.host = Env("TEST_REDIS_HOST");
    o.port = std::atoi(Env("TEST_REDIS_PORT").c_str());
    o.username = Env("TEST_REDIS_USER");
    o.password = Env("TEST_REDIS_PASS");
    o.pool_size = 8;
    auto c = redis::PoolClient::New(o);
    // A record as the platform writes it: more members than the filter reads.
    c->Set(kUser, R"({"id":"bench-auth-user","name":"operator","isSuper":false,"isShare":false,)"
                  R"("roles":["5f1e0c2a9b3d4e0012ab34cd"],"permissions":["node.view","node.add","node.edit",)"
                  R"("model.view","dashboard.view","dashboard.edit","data.view","reload.edit","debug.add",)"
                  R"("warning.view","report.view","user.view"]})");
    return c;
  }();
  return client;
}

std::unique_ptr<http::Server> MakeServer(bool with_filter) {
  auto server = std::make_unique<http::Server>();
  http::CorsConfig cors;
  cors.allow_headers = {"Authorization", "Origin", "Content-Type", "Accept"};
  cors.expose_headers = {"count", "token"};
  server->Use(http::Cors(cors));
  server->Use(http::Recover());
  if (with_filter) server->Use(service::middleware::AuthFilter({kSecret, Users()}));
  server->SetErrorHandler(service::restful::HTTPErrorHandler);
  server->PUT("/gatewayHttpclient/reload", [](http::Exchange& x) {
    x.response().Json(200, "{\"message\":\"ok\"}\n");
    return http::Outcome();
  });
  return server;
}

void Run(benchmark::State& state, bool with_filter) {
  if (with_filter && Env("TEST_REDIS_HOST").empty()) {
    return state.SkipWithError("no Redis (run through scripts/servers.sh)");
  }
  auto server = MakeServer(with_filter);
  const int64_t now = std::time(nullptr);
  const std::string token = *service::token::Sign(
      service::token::Hmac::SHA256,
      R"({"id":")" + kUser + R"(","exp":)" + std::to_string(now + 86400) + R"(,"iat":)" + std::to_string(now) + "}",
      kSecret);
  http::Headers headers;
  headers.Add("Authorization", "Bearer " + token);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = server->ServeRequest(http::Request::Make("PUT", "/gatewayHttpclient/reload", "", headers));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (res.status() != 200) return state.SkipWithError(res.body().c_str());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}

void BM_RequestWithoutFilter(benchmark::State& state) { Run(state, false); }
void BM_RequestThroughFilter(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_RequestWithoutFilter)->UseRealTime();
BENCHMARK(BM_RequestThroughFilter)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
