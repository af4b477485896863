// dotenv: "KEY=value" lines, an optional leading "export ", '#' comment lines.
// A value in single quotes is taken literally; in double quotes \n \r \t \"
// and \\ are unescaped; an unquoted value ends before " #". Keys are used as
// written (lower-cased), so "log.level=debug" sets log.level. Errors name the
// line by number only: a broken line may hold a password.
#include "service/config/parse.h"
#include "service/config/text_util.h"

namespace service::config {

Result<Settings> ParseDotenv(std::string_view input) {
  Settings out;
  int number = 0;
  for (auto raw : text::Lines(input)) {
    ++number;
    auto line = text::Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) == "export ") line = text::Trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return Error("line " + std::to_string(number) + " doesn't match format");
    auto key = text::Trim(line.substr(0, eq));
    if (key.empty()) return Error("line " + std::to_string(number) + " has no key");
    auto v = text::Trim(line.substr(eq + 1));
    std::string value;
    if (!v.empty() && (v[0] == '\'' || v[0] == '"')) {
      char q = v[0];
      size_t i = 1;
      for (; i < v.size() && v[i] != q; ++i) {
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) {
          char c = v[++i];
          value += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
          value += v[i];
        }
      }
      if (i == v.size()) return Error("line " + std::to_string(number) + " has an unterminated quote");
    } else {
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '#' && i > 0 && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
          v = text::Trim(v.substr(0, i));
          break;
        }
      }
      value = std::string(v);
    }
    out[JoinKey("", key)] = Setting::Text(std::move(value));
  }
  return out;
}

}  // namespace service::config
