// The client's own cost per request, the network left out: a transport that
// answers at once stands in for the platform.
#include <benchmark/benchmark.h>

#include <string>

#include "service/api/v2/client.h"
#include "service/traefik/traefik.h"

namespace {

using namespace service;
using namespace service::api::v2;

class CannedTransport final : public Transport {
 public:
  explicit CannedTransport(std::string body) : body_(std::move(body)) {}
  Result<HttpReply> Send(const HttpRequest& request) override {
    benchmark::DoNotOptimize(request.url.data());
    if (request.url.find("/core/auth/token") != std::string::npos) {
      return HttpReply{200, "application/json", R"({"token":"tk","expires":36000000000000})"};
    }
    return HttpReply{200, "application/json; charset=utf-8", body_};
  }

 private:
  std::string body_;
};

std::shared_ptr<Client> MakeClient(bool gateway_mode, std::string reply_body) {
  traefik::Enable = gateway_mode;
  traefik::Host = "api-gateway";
  traefik::Port = 80;
  traefik::Proto = "http";
  traefik::AppKey = "k";
  traefik::AppSecret = "s";
  return NewClient(std::make_shared<CannedTransport>(std::move(reply_body)));
}

// A warning query with a small object reply, in either mode (the token is
// valid for an hour, so API-gateway mode exchanges once).
void BM_FindWarnQuery(benchmark::State& state) {
  auto client = MakeClient(state.range(0) != 0, R"({"id":"w1","level":2,"archived":true})");
  const Value query = ValueMap{{"filter", ValueMap{{"level", 2}, {"node", "n <1>"}}},
                               {"limit", 20},
                               {"sort", ValueList{"time"}}};
  Value result;
  ValueTarget target(result);
  for (auto _ : state) {
    Error err = client->FindWarnQuery(true, query, &target);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindWarnQuery)->Arg(0)->Arg(1);

// Latest values: a reply of N data points decoded into records.
void BM_GetLatest(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < state.range(0); ++i) {
    if (i > 0) body += ",";
    body += R"({"tagId":"tag-)" + std::to_string(i) +
            R"(","uid":"u-000123","time":171800000012,"value":21.5})";
  }
  body += "]";
  auto client = MakeClient(false, body);
  const Value query = ValueMap{{"uid", "u-000123"}};
  for (auto _ : state) {
    auto points = client->GetLatest(query);
    benchmark::DoNotOptimize(points);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_GetLatest)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
