#pragma once
// Cryptography of the template functions, on OpenSSL: deterministic site
// passwords, private keys and X.509 certificates in PEM, and AES-256-CBC
// text encryption compatible with the established template format
// (base64 of IV + ciphertext, PKCS#7 padding, key = password bytes padded
// with zeros to 32 bytes).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"

namespace service::tmpl::funcs::crypto {

// A password for `site` from the master password, user name and counter;
// `type` picks the shape ("maximum", "long", "medium", "short", "basic", "pin").
service::Result<std::string> DerivePassword(uint32_t counter, std::string_view type, std::string_view password,
                                            std::string_view user, std::string_view site);

// A new private key in PEM: "rsa" (4096 bits), "dsa" (2048), "ecdsa" (P-256), "ed25519".
service::Result<std::string> GeneratePrivateKey(std::string_view type);

struct CertKey {
  std::string cert;  // PEM
  std::string key;   // PEM
};

struct CertRequest {
  std::string common_name;
  std::vector<std::string> ips;
  std::vector<std::string> dns_names;
  int64_t days_valid = 365;
};

service::Result<CertKey> GenerateCA(std::string_view common_name, int64_t days_valid);
service::Result<CertKey> GenerateSelfSigned(const CertRequest& req);
service::Result<CertKey> GenerateSigned(const CertRequest& req, const CertKey& ca);
// Checks that the PEM texts hold a certificate and a private key.
service::Result<CertKey> CheckCertKey(std::string cert_pem, std::string key_pem);

service::Result<std::string> EncryptAES(std::string_view password, std::string_view plaintext);
service::Result<std::string> DecryptAES(std::string_view password, std::string_view crypt64);

}  // namespace service::tmpl::funcs::crypto
