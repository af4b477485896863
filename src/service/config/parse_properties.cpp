// Java-style properties: "key=value", "key:value" or "key value"; comments
// start with '#' or '!'; a line ending in an odd number of backslashes
// continues on the next; escapes \t \n \r \f \uXXXX, any other escaped
// character stands for itself. Dotted keys nest.
#include "service/base/utf8.h"
#include "service/config/parse.h"
#include "service/config/text_util.h"

namespace service::config {
namespace {

bool Continues(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 >= s.size()) return Error("invalid unicode escape");
        unsigned cp = 0;
        for (size_t k = 1; k <= 4; ++k) {
          char h = s[i + k];
          int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
          if (d < 0) return Error("invalid unicode escape");
          cp = cp * 16 + static_cast<unsigned>(d);
        }
        utf8::AppendRune(out, cp);
        i += 4;
        break;
      }
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<Settings> ParseProperties(std::string_view input) {
  Settings out;
  auto lines = text::Lines(input);
  for (size_t n = 0; n < lines.size(); ++n) {
    auto first = text::Trim(lines[n]);
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string logical(first);
    while (Continues(logical) && n + 1 < lines.size()) {
      logical.pop_back();
      logical += text::Trim(lines[++n]);
    }
    if (Continues(logical)) logical.pop_back();
    // The key ends at the first unescaped '=', ':' or white space.
    size_t end = 0;
    while (end < logical.size()) {
      char c = logical[end];
      if (c == '\\') {
        end += 2;
        continue;
      }
      if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') break;
      ++end;
    }
    end = std::min(end, logical.size());
    std::string_view rest = std::string_view(logical).substr(end);
    rest = text::Trim(rest);
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest = text::Trim(rest.substr(1));
    auto key = Unescape(std::string_view(logical).substr(0, end));
    auto value = Unescape(rest);
    if (!key) return key.error();
    if (!value) return value.error();
    out[JoinKey("", *key)] = Setting::Text(std::move(*value));
  }
  return out;
}

}  // namespace service::config
