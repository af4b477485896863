// The token parser on arbitrary text: it must never crash, hang or read out
// of bounds, and its base64url must be canonical (what decodes re-encodes to
// the same text). Input that is a valid token signed with the fuzz key is
// accepted only with its own signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/token/base64url.h"
#include "service/token/token.h"

namespace {
constexpr std::string_view kKey = "fuzz-key-0123456";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service::token;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Verifier verifier(kKey);

  auto t = verifier.Verify(text, 1700000000);
  if (t.ok() && !t->valid) std::abort();
  if (t.ok() && (!t->header.is_map() || !t->claims.is_map())) std::abort();

  auto decoded = Base64UrlDecode(text);
  if (decoded.ok() && Base64UrlEncode(*decoded) != text) std::abort();
  auto back = Base64UrlDecode(Base64UrlEncode(text));
  if (!back.ok() || *back != text) std::abort();

  // The input as claims: a signed token of them verifies unless the claims
  // are no object or a time claim refuses them, and never with a changed byte.
  auto signed_token = Sign(Hmac::SHA256, text, kKey);
  if (!signed_token.ok()) std::abort();
  auto round = verifier.Verify(*signed_token, 1700000000);
  if (round.ok()) {
    std::string tampered = *signed_token;
    tampered[tampered.size() / 2] ^= 1;
    auto bad = verifier.Verify(tampered, 1700000000);
    if (bad.ok()) std::abort();
  }
  return 0;
}
