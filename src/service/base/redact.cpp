#include "service/base/redact.h"

#include <cctype>

namespace service {
namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Appends the authority that starts at text[from] (just after "//"), with its
// password masked; returns where the authority ends.
size_t AppendAuthority(std::string& out, std::string_view text, size_t from) {
  size_t end = text.find_first_of("/?#", from);
  // In a longer text the URL also ends at white space or a quote.
  const size_t stop = text.find_first_of(" \t\r\n\"'<>", from);
  if (stop < end) end = stop;
  if (end == std::string_view::npos) end = text.size();
  const std::string_view authority = text.substr(from, end - from);
  const size_t at = authority.rfind('@');  // the host follows the last "@"
  const size_t colon = at == std::string_view::npos ? at : authority.find(':');
  if (colon == std::string_view::npos || colon > at) {
    out.append(authority);
  } else {
    out.append(authority.substr(0, colon + 1));
    out.append(kMask);
    out.append(authority.substr(at));
  }
  return end;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, sep + 3));
  const size_t end = AppendAuthority(out, url, sep + 3);
  out.append(url.substr(end));
  return out;
}

std::string RedactUrls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", done)) {
    // A scheme is at least one letter, digit, "+", "-" or "."
    if (sep == 0 || !IsSchemeChar(text[sep - 1])) {
      out.append(text.substr(done, sep + 3 - done));
      done = sep + 3;
      continue;
    }
    out.append(text.substr(done, sep + 3 - done));
    done = AppendAuthority(out, text, sep + 3);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace service
