/*
 * Turns the parts of a request address into text: paths and query parts are percent-encoded by
 * separate rules, then joined with scheme and host. The raw query is appended unchanged, so it
 * must already be encoded, as EncodeQuery's result is.
 */
#include "service/api/v2/url.h"

#include <algorithm>
#include <cctype>

namespace service::api::v2 {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  // The high four bits pick the first digit and the low four the second: "/" is 0x2F and gives
  // "%2F".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string FormEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      AppendPercent(out, c);
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "$&+,/:;=@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "%" is not among the kept characters, so a path must arrive unescaped: "%20" would become
    // "%2520".
    if (IsUnreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(QueryPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A finished pair holds at least "=", so an empty out means this is the first one.
    if (!out.empty()) out.push_back('&');
    out += FormEscape(name);
    out.push_back('=');
    out += FormEscape(value);
  }
  return out;
}

std::string Url::String() const {
  std::string out = scheme + "://" + host + "/" + PathEscape(path);
  if (!raw_query.empty()) out.append("?").append(raw_query);
  return out;
}

}  // namespace service::api::v2
