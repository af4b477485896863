// Functions whose results differ from call to call (random text, keys,
// certificates, encryption with a random IV, the current time, name lookup)
// are checked by shape: length, alphabet, format, round trips, and that the
// keys and certificates are what OpenSSL reads back and verifies.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "service/gateway/template/funcs/sprig.h"

namespace service::tmpl::funcs {
namespace {

Result<TValue> Call(const std::string& name, std::vector<TValue> args) {
  return SprigFuncs().at(name).call(std::span<const TValue>(args));
}

std::string Text(const std::string& name, std::vector<TValue> args) {
  auto r = Call(name, std::move(args));
  EXPECT_TRUE(r.ok()) << name << ": " << r.error().text();
  return r.ok() && r->kind() == Kind::String ? r->as_string() : "";
}

TValue S(std::string s) { return TValue::String(std::move(s)); }
TValue I(int64_t i) { return TValue::Int(i); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

CertPtr ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return c;
}

KeyPtr ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return k;
}

std::string Field(const TValue& record, std::string_view name) {
  const TValue* v = record.as_record().field(name);
  return v ? v->as_string() : "";
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(RandomText, LengthAndAlphabet) {
  struct Case {
    const char* fn;
    const char* alphabet;
  } cases[] = {
      {"randAlphaNum", "^[A-Za-z0-9]*$"},
      {"randAlpha", "^[A-Za-z]*$"},
      {"randNumeric", "^[0-9]*$"},
      {"randAscii", "^[ -~]*$"},
  };
  for (const auto& c : cases) {
    for (int64_t n : {0, 1, 64}) {
      std::string s = Text(c.fn, {I(n)});
      EXPECT_EQ(s.size(), static_cast<size_t>(n)) << c.fn;
      EXPECT_TRUE(std::regex_match(s, std::regex(c.alphabet))) << c.fn << " gave " << s;
    }
    EXPECT_EQ(Text(c.fn, {I(-1)}), "") << c.fn;
    EXPECT_NE(Text(c.fn, {I(32)}), Text(c.fn, {I(32)})) << c.fn;
  }
}

TEST(RandomText, UuidAndShuffle) {
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = Text("uuidv4", {}), b = Text("uuidv4", {});
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);

  // A shuffle keeps every character, multi-byte ones whole.
  const std::string word = "h\xC3\xA9llo w\xC3\xB6rld";
  std::string s = Text("shuffle", {S(word)});
  auto runes = [](const std::string& t) {
    std::vector<std::string> out;
    for (size_t i = 0; i < t.size();) {
      size_t n = 1;
      while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
      out.push_back(t.substr(i, n));
      i += n;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(runes(s), runes(word));
}

TEST(CurrentTime, NowAgoAndEpoch) {
  auto now = Call("now", {});
  ASSERT_TRUE(now.ok());
  ASSERT_EQ(now->kind(), Kind::Time);
  const int64_t before = std::time(nullptr);
  const int64_t epoch = std::stoll(Text("unixEpoch", {*now}));
  EXPECT_LE(std::llabs(epoch - before), 5);
  EXPECT_EQ(Text("ago", {*now}), "0s");
  EXPECT_EQ(Text("ago", {TValue::Int64(before - 3725)}).substr(0, 4), "1h2m");
  // A value that is neither a time nor a count of seconds formats the current time.
  EXPECT_EQ(Text("date", {S("2006"), TValue::Float(21.5)}), Text("date", {S("2006"), *now}));
}

TEST(AesText, RoundTripsAndFormat) {
  for (std::string plain : {"x", "exactly sixteen!", "a longer text that spans three blocks of AES"}) {
    std::string c1 = Text("encryptAES", {S("key"), S(plain)});
    std::string c2 = Text("encryptAES", {S("key"), S(plain)});
    EXPECT_NE(c1, c2) << "the IV must be random";
    // base64 of a 16-byte IV and the padded blocks
    size_t blocks = plain.size() / 16 + 1;
    EXPECT_EQ(c1.size(), (16 + blocks * 16 + 2) / 3 * 4) << plain;
    EXPECT_EQ(Text("decryptAES", {S("key"), S(c1)}), plain);
  }
  // A wrong password yields garbage or an error, never the text.
  std::string c = Text("encryptAES", {S("key"), S("secret text")});
  auto wrong = Call("decryptAES", {S("other"), S(c)});
  EXPECT_TRUE(!wrong.ok() || wrong->as_string() != "secret text");
}

TEST(Keys, EveryTypeReadsBack) {
  struct Case {
    const char* type;
    const char* header;
    int id;
  } cases[] = {
      {"ecdsa", "-----BEGIN EC PRIVATE KEY-----", EVP_PKEY_EC},
      {"ed25519", "-----BEGIN PRIVATE KEY-----", EVP_PKEY_ED25519},
      {"rsa", "-----BEGIN RSA PRIVATE KEY-----", EVP_PKEY_RSA},
      {"dsa", "-----BEGIN DSA PRIVATE KEY-----", EVP_PKEY_DSA},
  };
  for (const auto& c : cases) {
    std::string pem = Text("genPrivateKey", {S(c.type)});
    EXPECT_EQ(pem.rfind(c.header, 0), 0u) << c.type;
    KeyPtr key = ReadKey(pem);
    ASSERT_TRUE(key) << c.type;
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.id) << c.type;
    if (c.id == EVP_PKEY_RSA) {
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
    }
  }
}

TEST(Certificates, AuthorityAndSignedChain) {
  auto ca = Call("genCA", {S("test-ca"), I(30)});
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  CertPtr ca_cert = ReadCert(Field(*ca, "Cert"));
  KeyPtr ca_key = ReadKey(Field(*ca, "Key"));
  ASSERT_TRUE(ca_cert && ca_key);
  EXPECT_EQ(CommonName(X509_get_subject_name(ca_cert.get())), "test-ca");
  EXPECT_EQ(X509_check_ca(ca_cert.get()), 1);
  EXPECT_EQ(X509_verify(ca_cert.get(), ca_key.get()), 1);
  // Valid from now for the given number of days.
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca_cert.get()), X509_get0_notAfter(ca_cert.get()));
  EXPECT_EQ(days, 30);

  TValue ips = TValue::List(TList{S("10.0.0.1"), S("::1")});
  TValue names = TValue::List(TList{S("gw.example.com")});
  auto leaf = Call("genSignedCert", {S("leaf"), ips, names, I(5), *ca});
  ASSERT_TRUE(leaf.ok()) << leaf.error().text();
  CertPtr leaf_cert = ReadCert(Field(*leaf, "Cert"));
  ASSERT_TRUE(leaf_cert);
  EXPECT_EQ(X509_verify(leaf_cert.get(), ca_key.get()), 1) << "signed by the CA";
  EXPECT_EQ(CommonName(X509_get_issuer_name(leaf_cert.get())), "test-ca");
  EXPECT_EQ(X509_check_ca(leaf_cert.get()), 0);
  EXPECT_EQ(X509_check_host(leaf_cert.get(), "gw.example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf_cert.get(), "10.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf_cert.get(), "::1", 0), 1);
  KeyPtr leaf_key = ReadKey(Field(*leaf, "Key"));
  ASSERT_TRUE(leaf_key);
  EXPECT_EQ(X509_check_private_key(leaf_cert.get(), leaf_key.get()), 1);

  auto self = Call("genSelfSignedCert", {S("self"), TValue::NilList(), names, I(1)});
  ASSERT_TRUE(self.ok()) << self.error().text();
  CertPtr self_cert = ReadCert(Field(*self, "Cert"));
  ASSERT_TRUE(self_cert);
  EXPECT_EQ(X509_verify(self_cert.get(), X509_get0_pubkey(self_cert.get())), 1);

  // The parts of a certificate come back from their base64 forms unchanged.
  auto rebuilt = Call("buildCustomCert", {S(Text("b64enc", {S(Field(*ca, "Cert"))})),
                                          S(Text("b64enc", {S(Field(*ca, "Key"))}))});
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  EXPECT_EQ(Field(*rebuilt, "Cert"), Field(*ca, "Cert"));
  EXPECT_EQ(Field(*rebuilt, "Key"), Field(*ca, "Key"));
}

TEST(Certificates, BadInputIsAnError) {
  auto ca = Call("genCA", {S("ca"), I(1)});
  ASSERT_TRUE(ca.ok());
  struct Case {
    const char* what;
    std::string fn;
    std::vector<TValue> args;
  } cases[] = {
      {"address that is none", "genSelfSignedCert", {S("x"), TValue::List(TList{S("1.2.3.x")}), TValue::NilList(), I(1)}},
      {"address that is no text", "genSelfSignedCert", {S("x"), TValue::List(TList{I(5)}), TValue::NilList(), I(1)}},
      {"name that splits the list", "genSelfSignedCert", {S("x"), TValue::NilList(), TValue::List(TList{S("a,IP:1.1.1.1")}), I(1)}},
      {"certificate not in base64", "buildCustomCert", {S("!"), S(Text("b64enc", {S(Field(*ca, "Key"))}))}},
      {"key that is no key", "buildCustomCert", {S(Text("b64enc", {S(Field(*ca, "Cert"))})), S(Text("b64enc", {S("junk")}))}},
  };
  for (auto& c : cases) EXPECT_FALSE(Call(c.fn, c.args).ok()) << c.what;
}

TEST(HostLookup, LocalhostAndUnknownNames) {
  std::string addr = Text("getHostByName", {S("localhost")});
  EXPECT_TRUE(addr == "127.0.0.1" || addr == "::1") << addr;
  EXPECT_FALSE(Call("getHostByName", {S("no-such-host.invalid")}).ok());
}

}  // namespace
}  // namespace service::tmpl::funcs
