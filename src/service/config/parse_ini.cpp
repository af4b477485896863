// Errors name the line by number only: a broken line may hold a password.
// INI: "[section]" headers (dots in a section name nest), "key = value" or
// "key: value" entries, whole-line comments starting with '#' or ';'. An
// unquoted value ends at the first '#' or ';' (an inline comment); quote a
// value that holds either. Entries before the first section are top-level
// keys.
#include "service/config/parse.h"
#include "service/config/text_util.h"

namespace service::config {
namespace {

std::string_view Unquote(std::string_view v, bool& quoted) {
  quoted = false;
  for (std::string_view q : {"\"\"\"", "\"", "'", "`"}) {
    if (v.size() >= 2 * q.size() && v.substr(0, q.size()) == q && v.substr(v.size() - q.size()) == q) {
      quoted = true;
      return v.substr(q.size(), v.size() - 2 * q.size());
    }
  }
  return v;
}

}  // namespace

Result<Settings> ParseIni(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Settings out;
  std::string section;
  int number = 0;
  for (auto raw : text::Lines(text)) {
    ++number;
    auto line = text::Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos)
        return Error("unclosed section at line " + std::to_string(number));
      section = std::string(text::Trim(line.substr(1, close - 1)));
      if (section == "DEFAULT") section.clear();
      continue;
    }
    auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos)
      return Error("key-value delimiter not found at line " + std::to_string(number));
    bool quoted = false;
    auto key = Unquote(text::Trim(line.substr(0, sep)), quoted);
    if (key.empty()) return Error("empty key at line " + std::to_string(number));
    auto value = text::Trim(line.substr(sep + 1));
    std::string_view unquoted = Unquote(value, quoted);
    if (!quoted) {
      if (auto c = value.find_first_of("#;"); c != std::string_view::npos) value = text::Trim(value.substr(0, c));
      unquoted = value;
    }
    out[JoinKey(section, key)] = Setting::Text(std::string(unquoted));
  }
  return out;
}

}  // namespace service::config
