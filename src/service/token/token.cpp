/*
 * Checks compact tokens and makes them. Verify splits the text at its two dots, decodes header and
 * claims into JSON objects, picks the HMAC from the header's "alg", then weighs the time claims
 * and the signature. Malformed input returns at once, while a failed time or signature check is
 * first noted, so a later failure replaces an earlier one. Sign builds the header and hands it to
 * SignWithHeader, which joins and signs the encoded parts.
 */
#include "service/token/token.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "service/json/json.h"
#include "service/token/base64url.h"

namespace service::token {
namespace {

// Every signing method the platform's token libraries know by name; only the
// HMAC ones are accepted here.
constexpr std::array<std::string_view, 13> kKnownMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "none"};

// Matches the prefix in any letter case, so "Bearer x" and "BEARER x" both count; a text shorter
// than the seven characters does not.
bool StartsWithBearer(std::string_view s) {
  constexpr std::string_view kPrefix = "bearer ";
  if (s.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::List: return "array";
    case Value::Kind::Map: return "object";
  }
  return "value";
}

// A segment's JSON object.
Result<Value> DecodeObject(std::string_view bytes, std::string_view what) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return parsed.error();
  // Valid JSON of another kind is refused too: claims holding [1] give "cannot decode array into
  // the token claims (object)".
  if (!parsed->is_map()) {
    return Error("cannot decode " + std::string(KindName(*parsed)) + " into the token " + std::string(what) +
                 " (object)");
  }
  return std::move(parsed).value();
}

// The claim as whole seconds, or nullopt when it is not checked (absent, not
// a number, or zero once truncated).
std::optional<double> TimeClaim(const Value& claims, std::string_view name) {
  const Value* v = claims.find(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Compared as doubles: a claim beyond the range of int64 stays in order
  // instead of wrapping.
  const double seconds = std::trunc(v->as_number());
  // A claim of 0.5 truncates to 0 and so counts as unset, like a literal 0.
  if (seconds == 0) return std::nullopt;
  return seconds;
}

}  // namespace

Verifier::Verifier(std::string_view key) {
  if (!key.empty()) key_ = std::make_shared<const HmacKey>(key);
}

Result<Token> Verifier::Verify(std::string_view compact) const {
  return Verify(compact, static_cast<int64_t>(std::time(nullptr)));
}

Result<Token> Verifier::Verify(std::string_view compact, int64_t now) const {
  // Exactly two dots means both finds below succeed: for "a.b.c" they give 1 and 3, which cuts out
  // "a", "b" and "c".
  if (std::count(compact.begin(), compact.end(), '.') != 2) return Error(std::string(kSegments));
  const size_t dot1 = compact.find('.');
  const size_t dot2 = compact.find('.', dot1 + 1);
  const std::string_view header_text = compact.substr(0, dot1);
  const std::string_view claims_text = compact.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_text = compact.substr(dot2 + 1);

  Token token;
  auto header_bytes = Base64UrlDecode(header_text);
  if (!header_bytes) {
    // A whole Authorization value passed in by mistake ends up here, since the space after
    // "Bearer" is not a base64url character.
    if (StartsWithBearer(compact)) return Error(std::string(kBearer));
    return header_bytes.error();
  }
  auto header = DecodeObject(*header_bytes, "header");
  if (!header) return header.error();
  token.header = std::move(header).value();

  auto claims_bytes = Base64UrlDecode(claims_text);
  if (!claims_bytes) return claims_bytes.error();
  auto claims = DecodeObject(*claims_bytes, "claims");
  if (!claims) return claims.error();
  token.claims = std::move(claims).value();

  const Value* alg = token.header.find("alg");
  if (alg == nullptr || !alg->is_string()) return Error(std::string(kAlgUnspecified));
  // A name outside the list, such as "foo", is unavailable; a listed one that HmacOf does not map,
  // such as "RS256", gets kMethodError plus the name.
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), alg->as_string()) == kKnownMethods.end()) {
    return Error(std::string(kAlgUnavailable));
  }
  const auto hash = HmacOf(alg->as_string());
  if (!hash) return Error(std::string(kMethodError) + alg->as_string());
  token.method = alg->as_string();

  // Every check runs; the last one that fails names the refusal.
  std::string_view failure;
  const double at = static_cast<double>(now);
  // The expiry second itself still passes: exp 1000.9 becomes 1000, so now 1000 is accepted and
  // 1001 refused. iat and nbf accept their own second as well.
  if (auto exp = TimeClaim(token.claims, "exp"); exp && !(at <= *exp)) failure = kExpired;
  if (auto iat = TimeClaim(token.claims, "iat"); iat && !(at >= *iat)) failure = kUsedBeforeIssued;
  if (auto nbf = TimeClaim(token.claims, "nbf"); nbf && !(at >= *nbf)) failure = kNotValidYet;

  auto signature = Base64UrlDecode(signature_text);
  // An undecodable signature or a missing key returns directly and so hides a time failure noted
  // above.
  if (!signature) return signature.error();
  if (!key_) return Error(std::string(kNoKey));
  // The MAC covers the encoded text up to the second dot as received, not a re-encoding of the
  // parsed JSON, whose bytes could differ.
  if (!key_->Verify(*hash, compact.substr(0, dot2), *signature)) failure = kSignatureInvalid;
  if (!failure.empty()) return Error(std::string(failure));

  token.valid = true;
  return token;
}

Result<std::string> SignWithHeader(Hmac hash, std::string_view header_json, std::string_view claims_json,
                                   std::string_view key) {
  // Neither text is parsed here, so malformed JSON is signed as it stands.
  std::string signing = Base64UrlEncode(header_json) + "." + Base64UrlEncode(claims_json);
  auto mac = HmacKey(key).Sign(hash, signing);
  if (!mac) return mac.error();
  return signing + "." + Base64UrlEncode(*mac);
}

Result<std::string> Sign(Hmac hash, std::string_view claims_json, std::string_view key) {
  std::string header = R"({"alg":")" + std::string(AlgorithmName(hash)) + R"(","typ":"JWT"})";
  return SignWithHeader(hash, header, claims_json, key);
}

}  // namespace service::token
