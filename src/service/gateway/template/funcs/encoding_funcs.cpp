// Encodings and checksums: base64/base32, SHA-1/SHA-256 in hex, Adler-32 in
// decimal, and JSON. A text that does not decode gives the decoder's error
// text as the result, not an error.
#include <openssl/evp.h>
#include <zlib.h>

#include "service/gateway/template/funcs/codec.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// The raw digest is written to a buffer sized for the longest digest OpenSSL has, and only the
// first len bytes, as set by EVP_Digest, go into the hex text. A failed digest gives empty text,
// not an error.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return "";
  return codec::Hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<TValue> Text(std::string s) { return TValue::String(std::move(s)); }

Result<TValue> DecodedOrError(const Result<std::string>& r) { return Text(r.ok() ? *r : r.error().text()); }

}  // namespace

void AddEncodingFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "b64enc", {P::String}, false, [](Args a) { return Text(codec::Base64Encode(a[0].as_string())); });
  Add(m, "b64dec", {P::String}, false, [](Args a) { return DecodedOrError(codec::Base64Decode(a[0].as_string())); });
  Add(m, "b32enc", {P::String}, false, [](Args a) { return Text(codec::Base32Encode(a[0].as_string())); });
  Add(m, "b32dec", {P::String}, false, [](Args a) { return DecodedOrError(codec::Base32Decode(a[0].as_string())); });
  Add(m, "sha1sum", {P::String}, false, [](Args a) { return Text(Digest(EVP_sha1(), a[0].as_string())); });
  Add(m, "sha256sum", {P::String}, false, [](Args a) { return Text(Digest(EVP_sha256(), a[0].as_string())); });
  Add(m, "adler32sum", {P::String}, false, [](Args a) {
    const std::string& s = a[0].as_string();
    // With Z_NULL, zlib returns the checksum's starting value, which is 1, so empty text gives
    // "1". For "a" (97) the low half is 1 + 97 = 98 and the high half 0 + 98 = 98, which prints as
    // 98 * 65536 + 98 = "6422626".
    uLong sum = adler32(0L, Z_NULL, 0);
    // adler32_z takes its length as size_t; plain adler32 takes a 32-bit one, which would cut the
    // length of a very long text.
    sum = adler32_z(sum, reinterpret_cast<const Bytef*>(s.data()), s.size());
    return Text(std::to_string(sum));
  });
  // An encoding failure gives empty text.
  Add(m, "toJson", {P::Any}, false, [](Args a) {
    auto j = tmpl::ToJson(a[0]);
    return Text(j.ok() ? *j : "");
  });
  Add(m, "toPrettyJson", {P::Any}, false, [](Args a) {
    // A value that cannot be encoded gives empty text here too.
    auto j = tmpl::ToJsonIndent(a[0]);
    return Text(j.ok() ? *j : "");
  });
}

}  // namespace service::tmpl::funcs
