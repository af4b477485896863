/*
 * Parses TOML text and flattens its tables into settings. Walk extends the dotted prefix through
 * nested tables and stores each leaf by its type, while ParseToml turns a parse exception into an
 * Error that carries the position.
 */
#include <toml++/toml.h>

#include <sstream>

#include "service/config/parse.h"

namespace service::config {
namespace {

std::string ScalarText(const toml::node& n) {
  if (auto s = n.value<std::string>()) return *s;
  std::ostringstream os;
  n.visit([&os](const auto& v) { os << v; });
  return os.str();
}

void Walk(Settings& out, const std::string& prefix, const toml::node& n) {
  // The typed branches use value_exact, which does not convert, so true stays a Bool and 2.0 a
  // Float instead of being taken for an Int.
  if (auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) Walk(out, JoinKey(prefix, k.str()), v);
  } else if (auto* a = n.as_array()) {
    std::vector<std::string> items;
    for (const auto& item : *a) items.push_back(ScalarText(item));
    out[prefix] = Setting::List(std::move(items));
  } else if (auto i = n.value_exact<int64_t>()) {
    out[prefix] = Setting::Int(*i);
  } else if (auto d = n.value_exact<double>()) {
    out[prefix] = Setting::Float(*d);
  } else if (auto b = n.value_exact<bool>()) {
    out[prefix] = Setting::Bool(*b);
  } else {
    // Strings end up here, and so do dates and times, which are kept as their printed text.
    out[prefix] = Setting::Text(ScalarText(n));
  }
}

}  // namespace

Result<Settings> ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    Settings out;
    Walk(out, "", table);
    return out;
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return Error(os.str());
  }
}

}  // namespace service::config
