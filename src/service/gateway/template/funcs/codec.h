#pragma once
// Byte encodings of the encoding functions: standard base64 and base32 with
// padding, as strict as the reference decoders (line breaks are skipped).
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::tmpl::funcs::codec {

std::string Base64Encode(std::string_view data);
// Errors read "illegal base64 data at input byte N".
service::Result<std::string> Base64Decode(std::string_view text);
std::string Base32Encode(std::string_view data);
service::Result<std::string> Base32Decode(std::string_view text);
std::string Hex(std::string_view bytes);

}  // namespace service::tmpl::funcs::codec
