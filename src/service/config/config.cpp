#include "service/config/config.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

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

using Layer = std::map<std::string, Setting, std::less<>>;

struct Store {
  std::mutex mu;
  Layer defaults;
  Layer file;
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

// A plain value stored at a parent path ("redis" = 1) hides the keys below it.
bool Shadowed(const Layer& layer, std::string_view key) {
  for (auto dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    if (layer.count(key.substr(0, dot)) != 0) return true;
  }
  return false;
}

// with_defaults false: only what the operator set (environment or file).
std::optional<Setting> Lookup(std::string_view key, bool with_defaults = true) {
  const std::string lower = Lower(key);
  if (auto v = Env(Upper(lower))) return Setting::Text(*v);
  for (auto dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1)) {
    if (Env(Upper(lower.substr(0, dot)))) return std::nullopt;
  }
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  for (const Layer* layer : {&s.file, &s.defaults}) {
    if (layer == &s.defaults && !with_defaults) break;
    if (auto it = layer->find(lower); it != layer->end()) return it->second;
    if (Shadowed(*layer, lower)) return std::nullopt;
  }
  return std::nullopt;
}

void Put(Layer Store::*layer, std::string_view key, Setting value) {
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  (s.*layer)[Lower(key)] = std::move(value);
}

}  // namespace

std::string GetString(std::string_view key) {
  auto v = Lookup(key);
  return v ? v->AsString() : std::string();
}
int64_t GetInt(std::string_view key) {
  auto v = Lookup(key);
  return v ? v->AsInt() : 0;
}
bool GetBool(std::string_view key) {
  auto v = Lookup(key);
  return v ? v->AsBool() : false;
}
std::vector<std::string> GetStringList(std::string_view key) {
  auto v = Lookup(key);
  return v ? v->AsList() : std::vector<std::string>();
}

bool IsSet(std::string_view key) { return Lookup(key).has_value(); }
bool IsSetByOperator(std::string_view key) { return Lookup(key, /*with_defaults=*/false).has_value(); }

std::vector<std::string> DefaultKeys() {
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  out.reserve(s.defaults.size());
  for (const auto& [k, v] : s.defaults) out.push_back(k);
  return out;
}

void SetDefault(std::string_view key, std::string value) { Put(&Store::defaults, key, Setting::Text(std::move(value))); }
void SetDefault(std::string_view key, const char* value) { SetDefault(key, std::string(value)); }
void SetDefault(std::string_view key, int64_t value) { Put(&Store::defaults, key, Setting::Int(value)); }
void SetDefault(std::string_view key, int value) { SetDefault(key, static_cast<int64_t>(value)); }
void SetDefault(std::string_view key, bool value) { Put(&Store::defaults, key, Setting::Bool(value)); }
void SetFileValue(std::string_view key, std::string value) { Put(&Store::file, key, Setting::Text(std::move(value))); }

void SetFileSettings(const std::map<std::string, Setting>& settings) {
  Layer layer;
  for (const auto& [k, v] : settings) layer[Lower(k)] = v;
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  s.file = std::move(layer);
}

void Reset() {
  auto& s = TheStore();
  std::lock_guard lock(s.mu);
  s.defaults.clear();
  s.file.clear();
}

}  // namespace service::config
