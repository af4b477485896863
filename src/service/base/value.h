#pragma once
// Value: a decoded JSON value of any kind (null, boolean, number, text, list,
// map). Numbers are always doubles, as the wire format promises. Lists and maps
// are immutable once built and shared between copies, so copying a Value (and
// a record holding Values) never deep-copies.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace service {

class Value;
using ValueList = std::vector<Value>;
// Keys in ascending byte order, which is also the JSON encoding order.
using ValueMap = std::map<std::string, Value, std::less<>>;
// A map that may never have been set: nullptr is "absent" (encoded null),
// an empty map is "empty" (encoded {}).
using SharedMap = std::shared_ptr<const ValueMap>;
using SharedList = std::shared_ptr<const ValueList>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}                                    // NOLINT
  Value(bool b) : v_(b) {}                                    // NOLINT
  Value(double d) : v_(d) {}                                  // NOLINT
  Value(int i) : v_(static_cast<double>(i)) {}                // NOLINT
  Value(long i) : v_(static_cast<double>(i)) {}               // NOLINT
  Value(long long i) : v_(static_cast<double>(i)) {}          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}           // NOLINT
  Value(ValueList l) : v_(std::make_shared<const ValueList>(std::move(l))) {}  // NOLINT
  Value(ValueMap m) : v_(std::make_shared<const ValueMap>(std::move(m))) {}    // NOLINT
  Value(SharedList l) : v_(std::move(l)) { if (!std::get<SharedList>(v_)) v_ = std::monostate{}; }  // NOLINT
  Value(SharedMap m) : v_(std::move(m)) { if (!std::get<SharedMap>(v_)) v_ = std::monostate{}; }    // NOLINT

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (v_.index() >= 4) ReleaseNested();
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Accessors; calling one for another kind is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const ValueList& as_list() const { return *std::get<SharedList>(v_); }
  const ValueMap& as_map() const { return *std::get<SharedMap>(v_); }
  const SharedList& shared_list() const { return std::get<SharedList>(v_); }
  const SharedMap& shared_map() const { return std::get<SharedMap>(v_); }

  // The entry of a map by key, or nullptr (also when this is not a map).
  const Value* find(std::string_view key) const {
    if (!is_map()) return nullptr;
    const auto& m = as_map();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Gives a list or map back without recursing once per level, so a value
  // nested as deep as the decoders allow costs no stack to destroy.
  void ReleaseNested() noexcept;

  std::variant<std::monostate, bool, double, std::string, SharedList, SharedMap> v_;
};

inline bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Number: return a.as_number() == b.as_number();
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::List: return a.as_list() == b.as_list();
    case Value::Kind::Map: return a.as_map() == b.as_map();
  }
  return false;
}

}  // namespace service
