/*
 * Derives site passwords, generates private keys, issues X.509 certificates and encrypts text,
 * using OpenSSL for the primitives. The three certificate generators go through one path: check
 * the alternative names, make a key, build and sign the certificate, then write both as PEM.
 * OpenSSL objects are held by owning pointers, while helpers borrow raw pointers that must outlive
 * the call. Failed OpenSSL calls are turned into messages from its error queue, so that text has
 * to be taken before further OpenSSL work. Password derivation is deterministic, whereas keys,
 * serial numbers and IVs come from OpenSSL's random source.
 */
#include "service/gateway/template/funcs/crypto.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "service/gateway/template/funcs/codec.h"

namespace service::tmpl::funcs::crypto {
namespace {

// Wraps a free function as a stateless type, so the owning pointers below need no stored function
// pointer. unique_ptr doesn't call it for null, which lets a failed OpenSSL constructor be wrapped
// first and tested afterwards.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// Reports the oldest queued error, usually the one nearest the cause, and empties the rest so a
// later failure isn't described by a stale entry. With nothing queued, the result is `what` alone.
std::string OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The data pointer belongs to the BIO, so the text is copied out before the caller's Bio frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// ---- site passwords ----

struct Shape {
  std::string_view name;
  std::vector<std::string_view> templates;
};

// The order of templates within a shape is part of the password algorithm: DerivePassword picks
// one by index, so reordering, adding or removing an entry changes existing passwords. Being
// static, the list also keeps the Shape pointer taken there valid.
const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long", {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv",
                "CvccCvcvCvcvno", "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc",
                "CvcvCvcvnoCvcc", "CvcvCvcvCvccno", "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno",
                "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno", "CvccnoCvcvCvcc", "CvccCvcvnoCvcc",
                "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return shapes;
}

// Maps a template letter to the characters allowed in that place. Both the order and the length of
// each string decide the result, because a seed byte is reduced modulo the length and used as the
// index. The default returns one space rather than an empty string, which keeps that modulo away
// from zero.
std::string_view CharacterClass(char c) {
  switch (c) {
    case 'V': return "AEIOU";
    case 'C': return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v': return "aeiou";
    case 'c': return "bcdfghjklmnpqrstvwxyz";
    case 'A': return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n': return "0123456789";
    case 'o': return "@&%?,=[]_:-+*$#!'^~;()/.";
    case 'x': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
    default: return " ";
  }
}

// Writes the most significant byte first whatever the host's byte order; 258 becomes 00 00 01 02.
void AppendBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// ---- keys and certificates ----

PKey GenerateKey(const char* type, int bits_or_zero) {
  // The size applies to RSA alone; Ed25519 has a fixed size and is requested with 0. Null is
  // returned on failure with OpenSSL's errors still queued, and the caller turns them into a
  // message.
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  if (bits_or_zero && std::string_view(type) == "RSA" &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits_or_zero) <= 0)
    return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
  return PKey(key);
}

// DSA needs two stages: domain parameters are generated first, then a key context is made from
// them and produces the key. The parameter object is only an intermediate and is freed on return.
PKey GenerateDsaKey() {
  PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) <= 0)
    return nullptr;
  EVP_PKEY* params = nullptr;
  if (EVP_PKEY_paramgen(pctx.get(), &params) <= 0) return nullptr;
  PKey p(params);
  PKeyCtx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &key) <= 0) return nullptr;
  return PKey(key);
}

PKey GenerateEcKey() {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0)
    return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
  return PKey(key);
}

// PEM in the key type's own format (PKCS#1, SEC 1, DSA), PKCS#8 for Ed25519.
service::Result<std::string> KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Ed25519 has no traditional encoding, so it takes the PKCS#8 writer. The null cipher and
  // password arguments leave the PEM unencrypted in both branches.
  int ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519
               ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (!ok) return service::Error(OpenSslError("error encoding private key"));
  return BioText(bio.get());
}

service::Result<std::string> CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return service::Error(OpenSslError("error encoding certificate"));
  return BioText(bio.get());
}

// Parses `value` in OpenSSL's configuration syntax and appends the extension to `cert`.
// X509_add_ext stores a copy, so the parsed extension must be freed here whether or not adding it
// succeeded.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// Builds the comma-separated text that AddExtension parses, addresses first: one address and one
// name give "IP:...,DNS:...". With neither, the text is empty and MakeCert leaves the extension
// out.
service::Result<std::string> SubjectAltNames(const CertRequest& req) {
  std::string san;
  for (const auto& ip : req.ips) {
    unsigned char buf[16];
    // The parsed bytes are only a syntax check, IPv4 first and then IPv6; the original text goes
    // into the list. Sixteen bytes hold either form.
    if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1)
      return service::Error("error parsing ip: " + ip);
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  for (const auto& dns : req.dns_names) {
    // A comma would start another name in the extension's text form.
    if (dns.find(',') != std::string::npos || dns.empty()) return service::Error("invalid DNS name: " + dns);
    san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  }
  return san;
}

// Builds and signs a certificate for `key`; self-signed when issuer is null.
service::Result<Cert> MakeCert(const std::string& cn, int64_t days, EVP_PKEY* key, bool is_ca, const std::string& san,
                               X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) return service::Error(OpenSslError("error creating certificate"));
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random 128-bit serial number.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no leading zero byte and stays within 16 bytes;
  // a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // An empty common name is allowed: if OpenSSL refuses the entry for it, the certificate is still
  // built.
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                  static_cast<int>(cn.size()), -1, 0) &&
      !cn.empty())
    return service::Error(OpenSslError("error setting common name"));
  // A self-signed certificate names itself as issuer, so the subject has to be filled in before
  // this line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  bool ok = true;
  if (is_ca) {
    // The && chain stops at the first extension that fails, leaving its error for the message
    // below. Only a CA gets keyCertSign and CA:TRUE, which let it sign other certificates.
    ok = AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
         AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
  } else {
    ok = AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
  }
  ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  if (ok && !san.empty()) ok = AddExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
  if (!ok) return service::Error(OpenSslError("error building certificate"));
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, so success is any positive value, not just 1.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    return service::Error(OpenSslError("error signing certificate"));
  return cert;
}

service::Result<CertKey> Finish(X509* cert, EVP_PKEY* key) {
  auto c = CertPem(cert);
  if (!c.ok()) return c.error();
  auto k = KeyPem(key);
  if (!k.ok()) return k.error();
  return CertKey{*c, *k};
}

// The names are checked before the key is made, so a bad address fails without paying for RSA
// generation. Each certificate gets a new 2048-bit key. The issuer pointers are null together for
// a self-signed result and are borrowed only for this call.
service::Result<CertKey> Issue(const CertRequest& req, bool is_ca, X509* issuer, EVP_PKEY* issuer_key) {
  auto san = SubjectAltNames(req);
  if (!san.ok()) return san.error();
  PKey key = GenerateKey("RSA", 2048);
  if (!key) return service::Error(OpenSslError("error generating RSA private key"));
  auto cert = MakeCert(req.common_name, req.days_valid, key.get(), is_ca, *san, issuer, issuer_key);
  if (!cert.ok()) return cert.error();
  return Finish(cert->get(), key.get());
}

// The memory BIO reads straight from `pem` without copying it, so the string must outlive the
// read. Null means that no certificate could be parsed; OpenSSL's errors stay queued for the
// caller.
Cert ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKey ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Uses the password bytes directly, without hashing: a shorter password is filled up with zero
// bytes and anything past byte 32 is ignored. Encryption and decryption must both use this rule to
// arrive at the same key.
std::string AesKey(std::string_view password) {
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size() && i < password.size(); ++i) key[i] = password[i];
  return key;
}

}  // namespace

service::Result<std::string> DerivePassword(uint32_t counter, std::string_view type, std::string_view password,
                                            std::string_view user, std::string_view site) {
  const Shape* shape = nullptr;
  for (const auto& s : Shapes())
    if (s.name == type) shape = &s;
  // An unknown type comes back as an ordinary result holding this message, not as an error, so a
  // template prints it instead of failing.
  if (!shape) return std::string("cannot find password template ") + std::string(type);
  static constexpr std::string_view kScope = "com.lyndir.masterpassword";
  std::string salt(kScope);
  // The length prefix fixes where the user name starts and ends in the salt. The scope text, the
  // prefix and the scrypt parameters all feed the result, so altering any of them changes the
  // passwords derived.
  AppendBE32(salt, static_cast<uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  // These parameters need about 128 * 8 * 32768 bytes, or 32 MiB, of working memory plus a little
  // more. The explicit 64 MiB limit leaves room for that; a limit of 32 MiB would make the call
  // fail.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), 32768, 8, 2, 64ULL * 1024 * 1024, key, sizeof key) != 1)
    return service::Error(OpenSslError("error deriving the master key"));
  std::string message(kScope);
  AppendBE32(message, static_cast<uint32_t>(site.size()));
  message += site;
  // The counter is the last input, so raising it gives a new password for the same site and user
  // without repeating different scrypt inputs.
  AppendBE32(message, counter);
  unsigned char seed[EVP_MAX_MD_SIZE];
  unsigned int seed_len = 0;
  if (!HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(), seed,
            &seed_len))
    return service::Error(OpenSslError("error deriving the site seed"));
  // Seed byte 0 picks the template and byte i + 1 picks character i. For "medium", a first byte of
  // 5 gives 5 % 2 = 1, "CvcCvcno"; a next byte of 50 gives 50 % 21 = 8 in class 'C', which is 'L'.
  // The 32-byte seed allows up to 31 characters.
  std::string_view tmpl = shape->templates[seed[0] % shape->templates.size()];
  std::string out;
  for (size_t i = 0; i < tmpl.size() && i + 1 < seed_len; ++i) {
    std::string_view chars = CharacterClass(tmpl[i]);
    out.push_back(chars[seed[i + 1] % chars.size()]);
  }
  return out;
}

service::Result<std::string> GeneratePrivateKey(std::string_view type) {
  PKey key;
  if (type == "rsa") key = GenerateKey("RSA", 4096);
  else if (type == "dsa") key = GenerateDsaKey();
  else if (type == "ecdsa") key = GenerateEcKey();
  else if (type == "ed25519") key = GenerateKey("ED25519", 0);
  else return "Unknown type " + std::string(type);
  if (!key) return service::Error(OpenSslError("failed to generate private key"));
  return KeyPem(key.get());
}

service::Result<CertKey> GenerateCA(std::string_view common_name, int64_t days_valid) {
  CertRequest req;
  req.common_name = std::string(common_name);
  req.days_valid = days_valid;
  return Issue(req, true, nullptr, nullptr);
}

service::Result<CertKey> GenerateSelfSigned(const CertRequest& req) { return Issue(req, false, nullptr, nullptr); }

// The parsed CA certificate and key are owned here and stay alive until Issue returns, since Issue
// takes plain pointers. The new certificate is not itself a CA.
service::Result<CertKey> GenerateSigned(const CertRequest& req, const CertKey& ca) {
  Cert ca_cert = ReadCert(ca.cert);
  if (!ca_cert) return service::Error(OpenSslError("error parsing CA certificate"));
  PKey ca_key = ReadKey(ca.key);
  if (!ca_key) return service::Error(OpenSslError("error parsing CA private key"));
  return Issue(req, false, ca_cert.get(), ca_key.get());
}

// The parsed objects are dropped at once; the result carries the caller's PEM texts unchanged, not
// a re-encoding.
service::Result<CertKey> CheckCertKey(std::string cert_pem, std::string key_pem) {
  if (!ReadCert(cert_pem)) return service::Error(OpenSslError("error parsing certificate"));
  if (!ReadKey(key_pem)) return service::Error(OpenSslError("error parsing private key"));
  return CertKey{std::move(cert_pem), std::move(key_pem)};
}

service::Result<std::string> EncryptAES(std::string_view password, std::string_view plaintext) {
  // Empty text encrypts to an empty string with no IV, and DecryptAES maps an empty string back to
  // empty text.
  if (plaintext.empty()) return std::string();
  const std::string key = AesKey(password);
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) return service::Error(OpenSslError("error making the IV"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(reinterpret_cast<const char*>(iv), sizeof iv);
  // CBC padding adds 1 to 16 bytes, so one extra block is enough room. Five bytes of text give a
  // 16-byte body and 32 bytes with the IV; the later resize cuts the buffer to what was written.
  out.resize(sizeof iv + plaintext.size() + 16);
  int n1 = 0, n2 = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + sizeof iv;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n1, &n2) != 1)
    return service::Error(OpenSslError("error encrypting"));
  out.resize(sizeof iv + static_cast<size_t>(n1 + n2));
  return codec::Base64Encode(out);
}

service::Result<std::string> DecryptAES(std::string_view password, std::string_view crypt64) {
  auto data = codec::Base64Decode(crypt64);
  if (!data.ok()) return data.error();
  if (data->empty()) return std::string();
  // The length checks run before any decryption: there must be a whole IV, then at least one block
  // and only full blocks. This also ensures that out.back() below has a byte to read.
  if (data->size() < 16)
    return service::Error("runtime error: slice bounds out of range [:16] with capacity " + std::to_string(data->size()));
  const size_t body = data->size() - 16;
  if (body % 16 != 0) return service::Error("crypto/cipher: input not full blocks");
  if (body == 0) return service::Error("runtime error: index out of range [-1]");
  const std::string key = AesKey(password);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body, '\0');
  int n = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(data->data());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         src) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, src + 16,
                        static_cast<int>(body)) != 1)
    return service::Error(OpenSslError("error decrypting"));
  // The last byte tells how many padding bytes to drop.
  size_t pad = static_cast<unsigned char>(out.back());
  // A 16-byte result ending in 5 keeps 11 bytes; one ending in 20 is refused, and the message
  // shows 16 - 20 = -4.
  if (pad > out.size())
    return service::Error("runtime error: slice bounds out of range [:" + std::to_string(static_cast<long long>(out.size()) - static_cast<long long>(pad)) + "]");
  out.resize(out.size() - pad);
  return out;
}

}  // namespace service::tmpl::funcs::crypto
