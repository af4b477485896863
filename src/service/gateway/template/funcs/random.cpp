/*
 * Draws uniform numbers from OpenSSL's random bytes, with a per-thread Mersenne Twister used when
 * that call fails, and builds strings by drawing one alphabet index per character.
 */
#include "service/gateway/template/funcs/random.h"

#include <openssl/rand.h>

#include <random>

namespace service::tmpl::funcs {

uint64_t RandomBelow(uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t x = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x) != 1) {
      static thread_local std::mt19937_64 fallback{std::random_device{}()};
      x = fallback();
    }
    // The limit is a multiple of bound, so each remainder is equally likely; for bound 10 the top
    // values, from 18446744073709551610 up, are drawn again.
    if (x < limit) return x % bound;
  }
}

std::string RandomString(int64_t count, std::string_view alphabet) {
  std::string out;
  if (count <= 0 || alphabet.empty()) return out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.push_back(alphabet[RandomBelow(alphabet.size())]);
  return out;
}

}  // namespace service::tmpl::funcs
