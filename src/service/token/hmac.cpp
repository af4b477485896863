/*
 * Computes and checks HMACs through OpenSSL's EVP_MAC interface. The constructor keys one context
 * per digest, Sign finishes a duplicate of the matching one, and Verify compares against what Sign
 * returns. Setup failures are not reported at construction: the slot stays null and Sign returns
 * an error for it.
 */
#include "service/token/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace service::token {
namespace {

// Must keep the order of the Hmac enumerators, since Index picks the slot in prepared_ that was
// filled from the same position here.
constexpr const char* kDigests[] = {"SHA256", "SHA384", "SHA512"};

struct CtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MAC_CTX, CtxFree>;

size_t Index(Hmac hash) { return static_cast<size_t>(hash); }

}  // namespace

std::string_view AlgorithmName(Hmac hash) {
  switch (hash) {
    case Hmac::SHA256: return "HS256";
    case Hmac::SHA384: return "HS384";
    case Hmac::SHA512: return "HS512";
  }
  return "";
}

// The match is exact and case-sensitive, so "hs256" gives nullopt.
std::optional<Hmac> HmacOf(std::string_view alg) {
  if (alg == "HS256") return Hmac::SHA256;
  if (alg == "HS384") return Hmac::SHA384;
  if (alg == "HS512") return Hmac::SHA512;
  return std::nullopt;
}

HmacKey::HmacKey(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) return;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const auto* bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  for (size_t i = 0; i < prepared_.size(); ++i) {
    Ctx ctx(EVP_MAC_CTX_new(mac));
    // Length 0 makes OpenSSL measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigests[i]), 0),
        OSSL_PARAM_construct_end()};
    // On success prepared_ takes ownership until the destructor; on failure ctx frees the context
    // and the other digests are still tried.
    if (ctx && EVP_MAC_init(ctx.get(), bytes, key.size(), params) == 1) prepared_[i] = ctx.release();
  }
  // Each context holds its own reference to the algorithm, so this one can go.
  EVP_MAC_free(mac);
}

HmacKey::~HmacKey() {
  for (auto* c : prepared_) EVP_MAC_CTX_free(c);
}

Result<std::string> HmacKey::Sign(Hmac hash, std::string_view data) const {
  const EVP_MAC_CTX* prepared = prepared_[Index(hash)];
  if (prepared == nullptr) return Error("hmac: " + std::string(AlgorithmName(hash)) + " is not available");
  // Duplicating the keyed state is cheaper than keying afresh, and leaves the
  // shared state untouched, so concurrent calls need no lock.
  Ctx ctx(EVP_MAC_CTX_dup(prepared));
  // Large enough for the longest digest; EVP_MAC_final sets length to 32, 48 or 64.
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &length, sizeof out) != 1) {
    return Error("hmac: " + std::string(AlgorithmName(hash)) + " failed");
  }
  // Raw bytes that may include zeros, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(out), length);
}

bool HmacKey::Verify(Hmac hash, std::string_view data, std::string_view mac) const {
  // A Sign error gives false, just like a mismatch. The size test must come first, because
  // CRYPTO_memcmp reads mac.size() bytes from both sides.
  auto expected = Sign(hash, data);
  // The length of a MAC is public; only its bytes are compared in constant time.
  return expected.ok() && expected->size() == mac.size() &&
         CRYPTO_memcmp(expected->data(), mac.data(), mac.size()) == 0;
}

}  // namespace service::token
