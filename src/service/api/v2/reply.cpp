/*
 * Sorts replies into JSON and XML by their content type, and trims or masks text bound for errors
 * and logs. Both media type tests first reduce the header value to its bare subtype, so they share
 * one rule for case, parameters and main type. Nothing here keeps state, but a trimmed view still
 * points into the caller's buffer.
 */
#include "service/api/v2/reply.h"

#include <cctype>

#include "service/api/v2/url.h"

namespace service::api::v2 {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

namespace {

// The subtype of an application/... or text/... media type, in lower case;
// empty for any other.
std::string Subtype(std::string_view content_type) {
  std::string type = Lower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  auto slash = type.find('/');
  if (slash == std::string::npos) return {};
  std::string_view main = std::string_view(type).substr(0, slash);
  if (main != "application" && main != "text") return {};
  return type.substr(slash + 1);
}

}  // namespace

bool IsJsonMediaType(std::string_view content_type) {
  const std::string sub = Subtype(content_type);
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

bool IsXmlMediaType(std::string_view content_type) {
  const std::string sub = Subtype(content_type);
  return sub == "xml" || sub.ends_with("+xml");
}

std::string MaskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (!secret.empty()) {
    // The encoded form goes first because it can contain the plain one: for the secret "%",
    // masking the plain form first would turn "%25" into "***25".
    ReplaceAll(out, FormEscape(secret), "***");
    ReplaceAll(out, secret, "***");
  }
  constexpr std::string_view kKey = "appsecret=";
  // Masks by parameter name, whatever the value and even with an empty secret: "appsecret=abc&x=1"
  // becomes "appsecret=***&x=1".
  for (size_t at = out.find(kKey); at != std::string::npos; at = out.find(kKey, at + 1)) {
    size_t start = at + kKey.size();
    size_t end = out.find_first_of("&#\" \t\r\n", start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, "***");
  }
  return out;
}

}  // namespace service::api::v2
