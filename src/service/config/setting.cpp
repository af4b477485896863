/*
 * Converts a stored setting to the type a reader asks for, whatever type it was parsed as. Each
 * accessor tests the alternatives held in v_ and falls back to an empty or zero value instead of
 * failing; text read as a number or a flag goes through ParseInt or ParseBool.
 */
#include "service/config/setting.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

namespace service::config {

int64_t ParseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // A leading zero selects the base: "0x1F" is 31, "0b101" is 5 and "010" is octal 8, while "08"
  // gives 0 because 8 is no octal digit. A lone "0" stays decimal.
  if (s.size() - i > 1 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x') base = 16, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return 0;
  uint64_t n = 0;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(s[i])));
    // 99 exceeds each base, so a space, dot or underscore among the digits makes the whole result
    // 0.
    int d = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : 99;
    if (d >= base) return 0;
    // Tested before multiplying, since unsigned overflow would wrap unnoticed.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return 0;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!neg && n > static_cast<uint64_t>(INT64_MAX)) return 0;
  // The negative range reaches one further; negating in unsigned arithmetic yields INT64_MIN
  // without signed overflow.
  if (neg && n > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

bool ParseBool(std::string_view s) {
  // Other spellings such as "yes", "on" or "2" are false, although the integer 2 counts as true in
  // AsBool.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::string Setting::AsString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v_)) return *b ? "true" : "false";
  if (auto* d = std::get_if<double>(&v_)) return fmt::format("{}", *d);
  return {};
}

int64_t Setting::AsInt() const {
  if (auto* s = std::get_if<std::string>(&v_)) return ParseInt(*s);
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v_)) {
    // 9.2e18 lies just below 2^63, so the cast, which truncates toward zero, stays in range;
    // casting a double outside it is undefined.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return static_cast<int64_t>(*d);
  }
  return 0;
}

bool Setting::AsBool() const {
  if (auto* s = std::get_if<std::string>(&v_)) return ParseBool(*s);
  if (auto* i = std::get_if<int64_t>(&v_)) return *i != 0;
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  if (auto* d = std::get_if<double>(&v_)) return *d != 0;
  return false;
}

std::vector<std::string> Setting::AsList() const {
  if (auto* l = std::get_if<std::vector<std::string>>(&v_)) return *l;
  std::vector<std::string> out;
  if (auto* s = std::get_if<std::string>(&v_)) {
    // Splits on white space only: "a, b" gives "a," and "b".
    std::istringstream in(*s);
    for (std::string w; in >> w;) out.push_back(w);
  }
  return out;
}

}  // namespace service::config
