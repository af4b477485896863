// Verification of a typical platform token (claims id, exp, iat), per
// algorithm:  build/bench/service/token/token_bench
#include <benchmark/benchmark.h>

#include <ctime>

#include "service/token/token.h"

namespace {

using namespace service::token;

const std::string kKey = "0123456789abcdef";  // 16 characters, as the platform's keys

std::string Typical(Hmac hash) {
  const int64_t now = std::time(nullptr);
  return *Sign(hash,
               R"({"id":"5f1e0c2a9b3d4e0012ab34cd","exp":)" + std::to_string(now + 86400) + R"(,"iat":)" +
                   std::to_string(now) + "}",
               kKey);
}

void BM_Verify(benchmark::State& state) {
  const Hmac hash = static_cast<Hmac>(state.range(0));
  const Verifier verifier(kKey);
  const std::string token = Typical(hash);
  state.SetLabel(std::string(AlgorithmName(hash)) + ", " + std::to_string(token.size()) + " bytes");
  for (auto _ : state) {
    auto t = verifier.Verify(token);
    if (!t.ok()) state.SkipWithError(t.error().text().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->Arg(2);

// Several threads on one verifier: the shared key must not serialise them.
void BM_VerifyShared(benchmark::State& state) {
  static const Verifier verifier(kKey);
  static const std::string token = Typical(Hmac::SHA256);
  for (auto _ : state) benchmark::DoNotOptimize(verifier.Verify(token));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyShared)->Threads(1)->Threads(2)->UseRealTime();

// A refusal that ends at the signature.
void BM_VerifyBadSignature(benchmark::State& state) {
  const Verifier verifier(kKey);
  std::string token = Typical(Hmac::SHA256);
  token.back() = token.back() == 'A' ? 'B' : 'A';
  for (auto _ : state) benchmark::DoNotOptimize(verifier.Verify(token));
}
BENCHMARK(BM_VerifyBadSignature);

}  // namespace

BENCHMARK_MAIN();
