// Crypto functions: site passwords, keys, certificates and AES text encryption.
#include "service/gateway/template/budget.h"
#include "service/gateway/template/funcs/codec.h"
#include "service/gateway/template/funcs/crypto.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// Marks records made by CertificateValue. genSignedCert compares against it before reading "Cert"
// and "Key", so the tag stands for the presence of both fields.
constexpr std::string_view kCertificateType = "sprig.certificate";

// Wraps a PEM pair as a record, so a template can read .Cert and .Key or hand the whole value to
// genSignedCert as its CA.
TValue CertificateValue(const crypto::CertKey& ck) {
  auto r = std::make_shared<Record>();
  r->type_name = kCertificateType;
  r->fields = {{"Cert", TValue::String(ck.cert)}, {"Key", TValue::String(ck.key)}};
  return TValue::FromRecord(std::move(r));
}

Result<TValue> ToValue(const Result<crypto::CertKey>& r) {
  if (!r.ok()) return r.error();
  return CertificateValue(*r);
}

// The texts of a list of names or addresses.
Result<std::vector<std::string>> Texts(const TValue& list, std::string_view what) {
  std::vector<std::string> out;
  // A value that isn't a list counts as an empty one, so the certificate simply gets no names of
  // that sort.
  if (list.kind() != Kind::List) return out;
  for (const auto& v : list.items()) {
    if (v.kind() != Kind::String) return Error("error parsing " + std::string(what) + ": " + Strval(v) + " is not a string");
    out.push_back(v.as_string());
  }
  return out;
}

// Reads the four leading arguments that genSelfSignedCert and genSignedCert have in common: name,
// addresses, DNS names and days. Their order has to match both registrations below;
// genSignedCert's CA follows as the fifth.
Result<crypto::CertRequest> Request(Args a) {
  crypto::CertRequest req;
  req.common_name = a[0].as_string();
  auto ips = Texts(a[1], "ip");
  if (!ips.ok()) return ips.error();
  auto dns = Texts(a[2], "dns name");
  if (!dns.ok()) return dns.error();
  req.ips = *ips;
  req.dns_names = *dns;
  req.days_valid = a[3].as_int();
  return req;
}

Result<TValue> Text(const Result<std::string>& r) {
  if (!r.ok()) return r.error();
  return TValue::String(*r);
}

// Key generation and password derivation cost far more than the engine's
// other steps: each charges its processor time, and an estimate up front so
// a render that cannot pay for it never starts the work.
constexpr int64_t kRsaKeySteps = 5'000'000;     // RSA 4096, DSA 2048 with parameters
constexpr int64_t kCertificateSteps = 1'000'000;  // an RSA 2048 key and a signature
constexpr int64_t kSmallKeySteps = 10'000;        // ECDSA P-256, Ed25519
constexpr int64_t kDeriveSteps = 1'000'000;       // scrypt of the master password

// Runs `f` only if the meter accepts the estimate; otherwise the budget error is returned and `f`
// is never called. The meter stays in scope until `f` has returned. `f` runs before Metered
// returns, so callers can capture their arguments and locals by reference.
template <class F>
Result<TValue> Metered(int64_t estimate, F f) {
  budget::CostMeter meter(estimate);
  if (!meter.ok()) return budget::SpentError();
  return f();
}

}  // namespace

// Registers each function with its parameter types. The lambdas index their arguments by position,
// so a change to a type list must be matched in the body.
void AddCryptoFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "derivePassword", {P::Uint32, P::String, P::String, P::String, P::String}, false, [](Args a) {
    return Metered(kDeriveSteps, [&] {
      return Text(crypto::DerivePassword(static_cast<uint32_t>(a[0].as_uint()), a[1].as_string(), a[2].as_string(),
                                         a[3].as_string(), a[4].as_string()));
    });
  });
  Add(m, "genPrivateKey", {P::String}, false, [](Args a) {
    const std::string& type = a[0].as_string();
    // An unknown type takes the small estimate, since GeneratePrivateKey then only returns a
    // message.
    int64_t estimate = type == "rsa" || type == "dsa" ? kRsaKeySteps : kSmallKeySteps;
    return Metered(estimate, [&] { return Text(crypto::GeneratePrivateKey(type)); });
  });
  Add(m, "genCA", {P::String, P::Int}, false, [](Args a) {
    return Metered(kCertificateSteps, [&] { return ToValue(crypto::GenerateCA(a[0].as_string(), a[1].as_int())); });
  });
  Add(m, "genSelfSignedCert", {P::String, P::List, P::List, P::Int}, false, [](Args a) -> Result<TValue> {
    // Arguments are converted before metering, so a malformed list is reported without charging
    // for a certificate.
    auto req = Request(a);
    if (!req.ok()) return req.error();
    return Metered(kCertificateSteps, [&] { return ToValue(crypto::GenerateSelfSigned(*req)); });
  });
  Add(m, "genSignedCert", {P::String, P::List, P::List, P::Int, P::Record}, false, [](Args a) -> Result<TValue> {
    const Record& ca = a[4].as_record();
    // The type is checked before the fields are looked up, because both field pointers are
    // dereferenced below without a null test.
    if (ca.type_name != kCertificateType)
      return Error("wrong type for value; expected sprig.certificate; got " + std::string(ca.type_name));
    auto req = Request(a);
    if (!req.ok()) return req.error();
    const TValue* cert = ca.field("Cert");
    const TValue* key = ca.field("Key");
    return Metered(kCertificateSteps,
                   [&] { return ToValue(crypto::GenerateSigned(*req, {cert->as_string(), key->as_string()})); });
  });
  // Takes both PEM texts in base64. A decoding failure is reported with a fixed message that drops
  // the byte position. No estimate is charged, as nothing is generated here: the texts are only
  // decoded and parsed.
  Add(m, "buildCustomCert", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    auto cert = codec::Base64Decode(a[0].as_string());
    if (!cert.ok()) return Error("unable to decode base64 certificate");
    auto key = codec::Base64Decode(a[1].as_string());
    if (!key.ok()) return Error("unable to decode base64 private key");
    return ToValue(crypto::CheckCertKey(*cert, *key));
  });
  Add(m, "encryptAES", {P::String, P::String}, false,
      [](Args a) { return Text(crypto::EncryptAES(a[0].as_string(), a[1].as_string())); });
  // Runs without a meter, like encryptAES: the key is the padded password itself, so there is no
  // costly derivation step to pay for.
  Add(m, "decryptAES", {P::String, P::String}, false,
      [](Args a) { return Text(crypto::DecryptAES(a[0].as_string(), a[1].as_string())); });
}

}  // namespace service::tmpl::funcs
