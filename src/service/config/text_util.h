/*
 * Splits text into lines and trims blanks at the ends, returning views into the caller's buffer,
 * which must outlive them.
 */
#pragma once
// Small text helpers shared by the hand-written parsers.
#include <string>
#include <string_view>
#include <vector>

namespace service::config::text {

inline std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// "a\r\n\nb\n" gives "a", "" and "b": blank lines are kept, and a final newline adds none.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace service::config::text
