/*
 * Builds the text parts of a request without any I/O. BuildHeaders checks names with IsToken,
 * folds their spellings with CanonicalHeaderKey, then picks an Accept line with the help of
 * IsJsonType and IsXmlType. AppendQuery works apart from it and encodes names and values through
 * FormEncode. The functions share no state, so they need no order of calls.
 */
#include "srv/wire.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace srv {

namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can have.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "type/subtype; params" and returns the lower-case type and subtype.
bool MediaType(std::string_view ct, std::string& type, std::string& sub) {
  // Without a ";" find gives npos, and substr then keeps the whole text.
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.back()))) ct.remove_suffix(1);
  while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.front()))) ct.remove_prefix(1);
  const auto slash = ct.find('/');
  if (slash == std::string_view::npos) return false;
  type = Lower(ct.substr(0, slash));
  sub = Lower(ct.substr(slash + 1));
  // Other top-level types fail, so "image/svg+xml" does not count as XML despite its suffix.
  return type == "application" || type == "text";
}

}  // namespace

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    const auto uc = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    // A "-" raises the next letter: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9", and "a b/c" becomes "a+b%2Fc".
std::string FormEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

std::string AppendQuery(std::string_view url, const std::map<std::string, std::string>& params) {
  if (params.empty()) return std::string(url);
  std::string query;
  for (const auto& [name, value] : params) {  // std::map: sorted by name
    if (!query.empty()) query.push_back('&');
    query += FormEncode(name);
    query.push_back('=');
    query += FormEncode(value);
  }
  // The fragment is cut off first, so a "?" inside it is not mistaken for the start of the query.
  const auto hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  const auto qmark = head.find('?');
  std::string out(head);
  if (qmark == std::string_view::npos) {
    out += '?';
  } else {
    const auto existing = head.substr(qmark + 1);
    const bool blank = std::all_of(existing.begin(), existing.end(),
                                   [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (blank) {
      out.resize(qmark + 1);  // "x?" or "x?  ": the query starts fresh
    } else {
      out += '&';
    }
  }
  out += query;
  out += fragment;
  return out;
}

bool IsJsonType(std::string_view content_type) {
  std::string type, sub;
  if (!MediaType(content_type, type, sub)) return false;
  // The prefix test covers subtypes such as "json-seq", which have no "+json" suffix.
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

bool IsXmlType(std::string_view content_type) {
  std::string type, sub;
  if (!MediaType(content_type, type, sub)) return false;
  return sub == "xml" || sub.ends_with("+xml");
}

service::Result<HeaderPlan> BuildHeaders(std::string_view method,
                                         const std::map<std::string, std::string>& headers,
                                         std::string_view user_agent) {
  // Canonical name -> value; names that differ only in letter case collapse.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) {
      return service::Error(fmt::format("invalid header field name {:?}", name));
    }
    // The explicit length 3 keeps the NUL in the search set; a bare literal would end before it. A
    // CR or LF let through would break the value into further header lines.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return service::Error(fmt::format("invalid header field value for {:?}", name));
    }
    // The last spelling in map order wins. Upper case sorts before lower case, so "content-type"
    // overrides "Content-Type".
    canonical[CanonicalHeaderKey(name)] = value;
  }
  // The body's length and framing are this client's to state.
  for (const char* own : {"Content-Length", "Transfer-Encoding", "Trailer", "Host"}) {
    // Matches the exact canonical spelling, so it must run after the names are folded.
    canonical.erase(own);
  }

  HeaderPlan plan;
  for (const auto& [name, value] : canonical) {
    // libcurl drops "Name:" lines; "Name;" sends a header with an empty value.
    plan.lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  const auto content_type = canonical.find("Content-Type");
  // The comparison is case-sensitive: a method written "get" gets the JSON default.
  const bool no_default_type = method == "GET" || method == "HEAD" || method == "OPTIONS";
  if (content_type == canonical.end()) {
    plan.lines.push_back(no_default_type ? "Content-Type:" : "Content-Type: application/json");
  }
  if (!canonical.contains("Accept")) {
    // Only a Content-Type set by the gateway is mirrored into Accept; the JSON default added above
    // is not, as content_type still points at the end.
    if (content_type != canonical.end() &&
        (IsJsonType(content_type->second) || IsXmlType(content_type->second))) {
      plan.lines.push_back("Accept: " + content_type->second);
    } else {
      plan.lines.push_back("Accept:");
    }
  }
  if (!canonical.contains("User-Agent")) {
    plan.lines.push_back(fmt::format("User-Agent: {}", user_agent));
  }
  // Stops libcurl from adding "Expect: 100-continue" to larger bodies and waiting for the server's
  // go-ahead.
  plan.lines.push_back("Expect:");
  // A gateway that sets Accept-Encoding itself gets the reply undecoded. With Range, the byte
  // positions could refer to the compressed form, and a HEAD reply has no body to unpack.
  plan.accept_gzip = !canonical.contains("Accept-Encoding") && !canonical.contains("Range") &&
                     method != "HEAD";
  return plan;
}

}  // namespace srv
