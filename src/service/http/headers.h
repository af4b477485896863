#pragma once
// Header fields of a request or response: names matched without regard to
// case, order of insertion kept, a name may repeat.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or "".
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace service::http
