#include "service/base/redact.h"

#include <cctype>

namespace service {
namespace {

constexpr std::string_view kMask = "xxxxx";
// Where a URL ends inside a longer text.
constexpr std::string_view kTextStops = " \t\r\n\"'<>";

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Appends the authority that starts at text[from] (just after "//"), with its
// password masked; returns where the authority ends.
size_t AppendAuthority(std::string& out, std::string_view text, size_t from, std::string_view stops) {
  size_t end = text.find_first_of("/?#", from);
  const size_t stop = text.find_first_of(stops, from);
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

// Appends the path and query that start at text[from], every non-empty query
// value masked; returns where the URL ends (at `stops` or the end of text).
// The fragment is kept.
size_t AppendRest(std::string& out, std::string_view text, size_t from, std::string_view stops) {
  size_t end = stops.empty() ? std::string_view::npos : text.find_first_of(stops, from);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view rest = text.substr(from, end - from);
  const size_t question = rest.find('?');
  const size_t hash = rest.find('#');
  if (question == std::string_view::npos || question > hash) {
    out.append(rest);
    return end;
  }
  out.append(rest.substr(0, question + 1));
  const size_t query_end = hash == std::string_view::npos ? rest.size() : hash;
  std::string_view query = rest.substr(question + 1, query_end - question - 1);
  for (bool first = true; !query.empty() || first; first = false) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) {
      out.append(pair);  // a name alone, or an empty value
    } else {
      out.append(pair.substr(0, eq + 1));
      out.append(kMask);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
    if (query.empty()) out.push_back('&');  // a trailing "&" stays
  }
  out.append(rest.substr(query_end));
  return end;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  const size_t sep = url.find("://");
  size_t from = 0;
  if (sep != std::string_view::npos) {
    out.append(url.substr(0, sep + 3));
    from = AppendAuthority(out, url, sep + 3, {});
  }
  AppendRest(out, url, from, {});
  return out;
}

namespace {

std::string RedactIn(std::string_view text, bool queries) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", done)) {
    out.append(text.substr(done, sep + 3 - done));
    done = sep + 3;
    // A scheme is at least one letter, digit, "+", "-" or "."
    if (sep == 0 || !IsSchemeChar(text[sep - 1])) continue;
    done = AppendAuthority(out, text, done, kTextStops);
    if (queries) done = AppendRest(out, text, done, kTextStops);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::string RedactUrls(std::string_view text) { return RedactIn(text, true); }
std::string RedactPasswords(std::string_view text) { return RedactIn(text, false); }

}  // namespace service
