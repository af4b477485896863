#include "service/config/config.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace service::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct Store {
  std::mutex mu;
  std::map<std::string, std::string> defaults;  // typed defaults kept as text
  std::map<std::string, std::string> file;
};
Store& TheStore() {
  static Store s;
  return s;
}

std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> Lookup(std::string_view key) {
  const std::string lower = Lower(key);
  // A non-empty variable named by the section alone hides the whole section.
  if (auto dot = lower.find('.'); dot != std::string::npos) {
    if (Env(Upper(lower.substr(0, dot)))) return std::nullopt;
  }
  if (auto v = Env(Upper(lower))) return v;
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  if (auto it = s.file.find(lower); it != s.file.end()) return it->second;
  if (auto it = s.defaults.find(lower); it != s.defaults.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::string GetString(std::string_view key) { return Lookup(key).value_or(""); }

int64_t GetInt(std::string_view key) {
  auto v = Lookup(key);
  if (!v) return 0;
  std::string s = *v;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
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
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : 99;
    if (d >= base) return 0;
    if (n > (UINT64_MAX - d) / base) return 0;
    n = n * base + d;
  }
  if (!neg && n > static_cast<uint64_t>(INT64_MAX)) return 0;
  if (neg && n > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

bool GetBool(std::string_view key) {
  auto v = Lookup(key);
  if (!v) return false;
  const std::string& s = *v;
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::vector<std::string> GetStringList(std::string_view key) {
  std::vector<std::string> out;
  auto v = Lookup(key);
  if (!v) return out;
  std::istringstream in(*v);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool IsSet(std::string_view key) { return Lookup(key).has_value(); }

void SetDefault(std::string_view key, std::string value) {
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  s.defaults[Lower(key)] = std::move(value);
}
void SetDefault(std::string_view key, int64_t value) { SetDefault(key, std::to_string(value)); }
void SetDefault(std::string_view key, bool value) { SetDefault(key, std::string(value ? "true" : "false")); }

void SetFileValue(std::string_view key, std::string value) {
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  s.file[Lower(key)] = std::move(value);
}

void Reset() {
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  s.defaults.clear();
  s.file.clear();
}

}  // namespace service::config
