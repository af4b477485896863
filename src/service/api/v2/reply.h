#pragma once
// Small rules about platform replies and error texts.
#include <string>
#include <string_view>

namespace service::api::v2 {

// True for a JSON media type: main type application or text, subtype json,
// ending in "+json" or beginning with "json-", in any letter case; parameters
// after ";" are ignored.
bool IsJsonMediaType(std::string_view content_type);
// application/xml, text/xml or a subtype ending in "+xml", in any letter case.
bool IsXmlMediaType(std::string_view content_type);

// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The text with the application secret hidden: every "appsecret=" value, and
// the secret itself in plain and form-encoded form, becomes "***".
std::string MaskSecret(std::string_view text, std::string_view secret);

}  // namespace service::api::v2
