#pragma once
// One stored setting: a typed default, or a value read from a file. Text is
// converted when it is read: integers with base prefixes ("0x", "0o", "0b",
// a leading "0" for octal) and an optional sign, text that does not parse
// reading 0; booleans "1", "t", "T", "TRUE", "true", "True" true and anything
// else false; lists split at runs of white space.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace service::config {

class Setting {
 public:
  Setting() = default;
  static Setting Text(std::string s) { return Setting(std::move(s)); }
  static Setting Int(int64_t i) { return Setting(i); }
  static Setting Bool(bool b) { return Setting(b); }
  static Setting Float(double d) { return Setting(d); }
  static Setting List(std::vector<std::string> l) { return Setting(std::move(l)); }

  std::string AsString() const;
  int64_t AsInt() const;
  bool AsBool() const;
  std::vector<std::string> AsList() const;

  friend bool operator==(const Setting&, const Setting&) = default;

 private:
  using V = std::variant<std::string, int64_t, bool, double, std::vector<std::string>>;
  explicit Setting(V v) : v_(std::move(v)) {}
  V v_;
};

// Integer text as read from the environment or a file; 0 when it does not parse.
int64_t ParseInt(std::string_view text);
bool ParseBool(std::string_view text);

}  // namespace service::config
