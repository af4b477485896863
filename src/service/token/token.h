#pragma once
// Verification of compact JSON Web Tokens signed with HMAC (HS256, HS384,
// HS512). Parsing is strict: exactly three segments of unpadded base64url,
// a header and claims that are JSON objects. The error texts are the ones the
// platform's peers expect in a 401 reply; when several checks fail the text is
// that of the last failing one in the order "exp", "iat", "nbf", signature.
//
//   token::Verifier verifier(secret);                  // the HMAC key bytes
//   auto t = verifier.Verify(compact);                 // now: the system clock
//   if (!t) return Unauthorized(t.error().text());    // "Token is expired", ...
//   const service::Value* id = t->claims.find("id");
//
//   auto signed_token = token::Sign(token::Hmac::SHA256, R"({"id":"u1","exp":1900000000})", secret);
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/base/value.h"
#include "service/token/hmac.h"

namespace service::token {

// The refusal texts that are not decoder errors.
inline constexpr std::string_view kSegments = "token contains an invalid number of segments";
inline constexpr std::string_view kBearer = "tokenstring should not contain 'bearer '";
inline constexpr std::string_view kAlgUnspecified = "signing method (alg) is unspecified.";
inline constexpr std::string_view kAlgUnavailable = "signing method (alg) is unavailable.";
inline constexpr std::string_view kMethodError = "token method error:";  // + the "alg" value
inline constexpr std::string_view kExpired = "Token is expired";
inline constexpr std::string_view kUsedBeforeIssued = "Token used before issued";
inline constexpr std::string_view kNotValidYet = "Token is not valid yet";
inline constexpr std::string_view kSignatureInvalid = "signature is invalid";
inline constexpr std::string_view kNoKey = "token verification key is empty";

struct Token {
  std::string method;  // "HS256", "HS384" or "HS512"
  Value header;        // the header object
  Value claims;        // the claims object
  bool valid = false;  // set once every check has passed
};

class Verifier {
 public:
  // key: the bytes of the HMAC key. An empty key verifies no token at all
  // (every token fails with kNoKey at the signature check).
  explicit Verifier(std::string_view key);

  // Parses and verifies at the current time of the system clock.
  Result<Token> Verify(std::string_view compact) const;
  // Parses and verifies at `now`, seconds since 1970-01-01 UTC. The time
  // claims "exp", "iat" and "nbf" are truncated to whole seconds; one that is
  // absent, zero or not a number is not checked.
  Result<Token> Verify(std::string_view compact, int64_t now) const;

 private:
  std::shared_ptr<const HmacKey> key_;  // null for an empty key
};

// A compact token with the header {"alg":...,"typ":"JWT"} and the given
// claims text, as the platform's token issuer makes them.
Result<std::string> Sign(Hmac hash, std::string_view claims_json, std::string_view key);
// The same with any header text, for peers and tests that need odd headers.
Result<std::string> SignWithHeader(Hmac hash, std::string_view header_json, std::string_view claims_json,
                                   std::string_view key);

}  // namespace service::token
