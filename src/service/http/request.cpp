/*
 * Builds a Request from a raw target. Make splits the target at the first '?', decodes the path,
 * and has ParseQuery decode each name and value on its own. Decoding after splitting lets an
 * escaped '&' or '=' stay inside a value. Param reads the map that routing fills later, so it
 * finds nothing before then.
 */
#include "service/http/request.h"

namespace service::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" at the end fails (0 + 2 >= 2), while "%41" passes and gives 4
      // * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Without '=', eq is npos and the whole piece becomes the name, with an empty value.
    auto key = PercentDecode(piece.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Request Request::Make(std::string method, std::string_view target, std::string body, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  // A path with a malformed escape is kept as sent rather than rejected. '+' stays a plus here,
  // unlike in the query.
  r.path = PercentDecode(raw_path, false).value_or(std::string(raw_path));
  if (r.path.empty()) r.path.push_back('/');
  r.query = ParseQuery(r.raw_query);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

bool Request::HasQuery(std::string_view name) const { return QueryParam(name).has_value(); }

std::optional<std::string> Request::QueryParam(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string_view Request::Param(std::string_view name) const {
  // The result points into params, so it is valid only until that entry changes or the request
  // goes.
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace service::http
