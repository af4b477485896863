#pragma once
// HMAC with SHA-256, SHA-384 or SHA-512 on OpenSSL, the key prepared once.
// Safe from many threads: each call works on a copy of the prepared state.
//
//   HmacKey key("0123456789abcdef");
//   auto mac = key.Sign(Hmac::SHA256, "header.claims");   // 32 bytes
//   bool ok = key.Verify(Hmac::SHA256, "header.claims", *mac);
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "service/base/error.h"

struct evp_mac_ctx_st;

namespace service::token {

enum class Hmac { SHA256, SHA384, SHA512 };

// "HS256", "HS384", "HS512".
std::string_view AlgorithmName(Hmac hash);
// The hash of an algorithm name, or nullopt when the name is none of the three.
std::optional<Hmac> HmacOf(std::string_view alg);

class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // The MAC of data; an error only when OpenSSL fails.
  Result<std::string> Sign(Hmac hash, std::string_view data) const;
  // True when mac is the MAC of data; compared in constant time.
  bool Verify(Hmac hash, std::string_view data, std::string_view mac) const;

 private:
  // Keyed contexts, one per hash, never used directly: calls duplicate them.
  std::array<evp_mac_ctx_st*, 3> prepared_{};
};

}  // namespace service::token
