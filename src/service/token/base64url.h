#pragma once
// Unpadded base64url (the URL-safe alphabet of RFC 4648 without "="), the
// encoding of every segment of a compact web token.
//
//   std::string text = Base64UrlEncode("hi?");   // "aGk_"
//   auto bytes = Base64UrlDecode("aGk_");         // "hi?"
//   if (!bytes) report(bytes.error().text());     // "illegal base64 data at input byte 3"
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::token {

std::string Base64UrlEncode(std::string_view bytes);

// Strict decoding: only the 64 letters of the URL alphabet, no padding, no
// white space, no length of the form 4n+1, and the unused low bits of the
// last letter zero, so that every byte string has exactly one encoding. The
// error names the first offending input byte.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace service::token
