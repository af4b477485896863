/*
 * Tests signing and verification of HMAC tokens at fixed times, so that no result depends on the
 * real clock. Known-answer vectors tie the HMAC and the verifier to outside values; the other
 * tests build tokens with Sign or SignWithHeader and compare the exact refusal text. Verify takes
 * the token and the current time in seconds and yields the claims, the algorithm name and a valid
 * flag. The last test shares one const Verifier among several threads.
 */
#include "service/token/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/token/base64url.h"

namespace service::token {
namespace {

constexpr int64_t kNow = 1700000000;
const std::string kKey = "0123456789abcdef";

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would shift to a
  // negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Signs the header and claims text exactly as given, so a test can produce a header that names
// another algorithm than the one used, or parts that are no JSON object. If signing fails, the
// test is marked failed and the caller gets an empty string.
std::string Token(std::string_view header, std::string_view claims, std::string_view key = kKey,
                  Hmac hash = Hmac::SHA256) {
  auto t = SignWithHeader(hash, header, claims, key);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : "";
}

std::string Hs256(std::string_view claims) { return Token(R"({"alg":"HS256","typ":"JWT"})", claims); }

// Published vectors, so that signing and checking cannot agree on a mistake.
TEST(Hmac, MatchesPublishedVectors) {
  // One HmacKey serves all three hashes, so state left behind by one Sign would show up in the
  // next vector.
  HmacKey jefe("Jefe");
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(Hex(*jefe.Sign(Hmac::SHA256, data)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(*jefe.Sign(Hmac::SHA384, data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(Hex(*jefe.Sign(Hmac::SHA512, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
            "caeab1a34d4a6b4b636e070a38bce737");
}

TEST(Verifier, AcceptsThePublishedExampleToken) {
  // The HS256 example of the JSON Web Signature standard (header with CR LF).
  const auto key = Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key.ok());
  const std::string example =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
      ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
      ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // Accepted at 1300819380 and expired one second later, so the second named by exp still counts
  // as valid.
  auto t = Verifier(*key).Verify(example, 1300819380);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_TRUE(t->valid);
  EXPECT_EQ(t->method, "HS256");
  EXPECT_EQ(t->claims.find("iss")->as_string(), "joe");
  EXPECT_EQ(Verifier(*key).Verify(example, 1300819381).error().text(), kExpired);
}

TEST(Verifier, EachHmacAlgorithmVerifiesItsOwnSignatureOnly) {
  const Verifier verifier(kKey);
  for (Hmac hash : {Hmac::SHA256, Hmac::SHA384, Hmac::SHA512}) {
    SCOPED_TRACE(std::string(AlgorithmName(hash)));
    auto signed_token = Sign(hash, R"({"id":"u1"})", kKey);
    ASSERT_TRUE(signed_token.ok());
    auto t = verifier.Verify(*signed_token, kNow);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_TRUE(t->valid);
    EXPECT_EQ(t->method, AlgorithmName(hash));
    EXPECT_EQ(t->claims.find("id")->as_string(), "u1");
    // The same claims signed with another key, or with another hash than the header names.
    EXPECT_EQ(verifier.Verify(*Sign(hash, R"({"id":"u1"})", kKey + "x"), kNow).error().text(), kSignatureInvalid);
    const std::string header = R"({"alg":")" + std::string(AlgorithmName(hash)) + R"("})";
    // A SHA-256 header gets a SHA-512 signature, and the other two get a SHA-256 one. The key is
    // right in each case, so only the mismatch with the header can cause the refusal.
    const Hmac other = hash == Hmac::SHA256 ? Hmac::SHA512 : Hmac::SHA256;
    EXPECT_EQ(verifier.Verify(Token(header, R"({"id":"u1"})", kKey, other), kNow).error().text(), kSignatureInvalid);
  }
}

// Time claims are cut to whole seconds before they are compared: exp at kNow - 1 + 0.9 becomes
// kNow - 1 and is expired, while iat at kNow + 0.9 becomes kNow and passes. An exp of 0 sets no
// limit, and neither does a claim that is not a number. Huge values keep their direction: 1e300
// lies in the future and -1e300 in the past.
TEST(Verifier, RefusalsAndTheirMessages) {
  const std::string ok_header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = Hs256(R"({"id":"u1"})");
  // Keeps its leading dot, so it can be appended directly to a claims segment.
  const std::string signature = good.substr(good.rfind('.'));
  const std::string past = std::to_string(kNow - 100), future = std::to_string(kNow + 100);
  // Offsets in the messages count within one segment. A 32-byte SHA-256 signature takes 43
  // letters, so a '=' appended to it sits at byte 43.
  struct Row {
    std::string name;
    std::string token;
    // Compared exactly. The row "header not JSON" is the exception: its message is empty too, yet
    // it must be refused with some text.
    std::string message;  // empty: accepted
  } rows[] = {
      {"two segments", good.substr(0, good.rfind('.')), std::string(kSegments)},
      {"four segments", good + ".x", std::string(kSegments)},
      {"empty", "", std::string(kSegments)},
      {"bearer inside", "bearer " + good, std::string(kBearer)},
      {"Bearer inside", "BeArEr " + good, std::string(kBearer)},
      {"header not base64url", "e30=" + good.substr(good.find('.')), "illegal base64 data at input byte 3"},
      {"header not JSON", Base64UrlEncode("{alg") + good.substr(good.find('.')), ""},
      {"header not an object", Token("[]", "{}"), "cannot decode array into the token header (object)"},
      {"claims not base64url", Base64UrlEncode(ok_header) + ".e30=" + signature, "illegal base64 data at input byte 3"},
      {"claims not an object", Token(ok_header, "\"x\""), "cannot decode string into the token claims (object)"},
      {"no alg", Token(R"({"typ":"JWT"})", "{}"), std::string(kAlgUnspecified)},
      {"alg not a text", Token(R"({"alg":256})", "{}"), std::string(kAlgUnspecified)},
      {"unknown alg", Token(R"({"alg":"HS1024"})", "{}"), std::string(kAlgUnavailable)},
      {"alg in the wrong case", Token(R"({"alg":"hs256"})", "{}"), std::string(kAlgUnavailable)},
      {"RS256", Token(R"({"alg":"RS256"})", "{}"), "token method error:RS256"},
      {"none", Token(R"({"alg":"none"})", "{}"), "token method error:none"},
      {"no signature", good.substr(0, good.rfind('.') + 1), std::string(kSignatureInvalid)},
      {"signature not base64url", good + "=", "illegal base64 data at input byte 43"},
      {"expired", Hs256(R"({"exp":)" + past + "}"), std::string(kExpired)},
      {"issued in the future", Hs256(R"({"iat":)" + future + "}"), std::string(kUsedBeforeIssued)},
      {"not valid yet", Hs256(R"({"nbf":)" + future + "}"), std::string(kNotValidYet)},
      // Several failures: the last of exp, iat, nbf, signature names the refusal.
      {"expired and issued later", Hs256(R"({"exp":)" + past + R"(,"iat":)" + future + "}"),
       std::string(kUsedBeforeIssued)},
      {"all three times", Hs256(R"({"exp":)" + past + R"(,"iat":)" + future + R"(,"nbf":)" + future + "}"),
       std::string(kNotValidYet)},
      {"expired, wrong key", Token(ok_header, R"({"exp":)" + past + "}", "other"), std::string(kSignatureInvalid)},
      {"RS256 with a bad signature", Token(R"({"alg":"RS256"})", R"({"exp":1})", "x") + "A",
       "token method error:RS256"},
      // The edges of the time claims.
      {"exp now", Hs256(R"({"exp":)" + std::to_string(kNow) + "}"), ""},
      {"iat and nbf now", Hs256(R"({"iat":)" + std::to_string(kNow) + R"(,"nbf":)" + std::to_string(kNow) + "}"), ""},
      {"exp truncated down", Hs256(R"({"exp":)" + std::to_string(kNow - 1) + ".9}"), std::string(kExpired)},
      {"iat truncated down", Hs256(R"({"iat":)" + std::to_string(kNow) + ".9}"), ""},
      {"exp zero", Hs256(R"({"exp":0,"nbf":0.5,"iat":-0.5})"), ""},
      {"exp text", Hs256(R"({"exp":"1","iat":true,"nbf":null})"), ""},
      {"exp far away", Hs256(R"({"exp":1e300})"), ""},
      {"exp far back", Hs256(R"({"exp":-1e300})"), std::string(kExpired)},
  };
  // An algorithm outside the HMAC family outranks the other failures: the RS256 row with a past
  // exp and a bad signature still reports the method.
  const Verifier verifier(kKey);
  for (const Row& r : rows) {
    auto t = verifier.Verify(r.token, kNow);
    if (r.name == "header not JSON") {
      ASSERT_FALSE(t.ok()) << r.name;
      EXPECT_FALSE(t.error().text().empty());
    } else if (r.message.empty()) {
      ASSERT_TRUE(t.ok()) << r.name << ": " << t.error().text();
      EXPECT_TRUE(t->valid) << r.name;
    } else {
      ASSERT_FALSE(t.ok()) << r.name;
      EXPECT_EQ(t.error().text(), r.message) << r.name;
    }
  }
}

TEST(Verifier, AnEmptyKeyVerifiesNothing) {
  // Signing with an empty key succeeds, so this token carries a well-formed signature. The
  // verifier has to refuse the empty key by a rule of its own, or anybody could sign for it.
  const std::string empty_signed = Token(R"({"alg":"HS256"})", R"({"id":"u1"})", "");
  EXPECT_EQ(Verifier("").Verify(empty_signed, kNow).error().text(), kNoKey);
  EXPECT_EQ(Verifier(kKey).Verify(empty_signed, kNow).error().text(), kSignatureInvalid);
}

TEST(Verifier, ManyThreadsShareOneKey) {
  const Verifier verifier(kKey);
  std::vector<std::string> tokens;
  // Three hashes with four ids each give 12 tokens, which the threads cycle through.
  for (Hmac hash : {Hmac::SHA256, Hmac::SHA384, Hmac::SHA512})
    for (int i = 0; i < 4; ++i) tokens.push_back(*Sign(hash, R"({"id":"u)" + std::to_string(i) + "\"}", kKey));
  std::atomic<int> valid{0};
  {
    // A jthread joins when destroyed, so the end of this block guarantees that the count is final:
    // 4 threads * 300 rounds = 1200.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          // The offset t makes the threads work on different tokens in the same round.
          auto got = verifier.Verify(tokens[(i + t) % tokens.size()], kNow);
          // Adds 0 or 1 atomically. Assertions stay out of the threads, and a single refusal shows
          // as a total below 1200.
          valid += got.ok() && got->valid;
        }
      });
  }
  EXPECT_EQ(valid.load(), 1200);
}

}  // namespace
}  // namespace service::token
