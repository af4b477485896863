/*
 * Converts template values to plain numbers and text, builds list and map values from C++
 * containers, and copies or searches nested values. The number conversions hand text to the two
 * parsers and follow pointers to what they point at; what cannot be read becomes 0 instead of an
 * error. Copying and searching can touch far more elements than a template spells out, so both
 * charge the render budget as they go. When it runs out, the copy shares the remaining parts and
 * the search answers true.
 */
#include "service/gateway/template/funcs/support.h"

#include "service/gateway/template/budget.h"

#include <algorithm>
#include <unordered_set>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace service::tmpl::funcs {

void Add(FuncMap& m, std::string name, std::vector<Param> params, bool variadic, Func fn) {
  // Assigns rather than inserts, so a second registration under the same name replaces the first.
  m[std::move(name)] = Function{std::move(params), variadic, std::move(fn)};
}

std::string Strval(const TValue& v) {
  if (v.kind() == Kind::String) return v.as_string();
  return ToText(v);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is taken off here because from_chars reads an unsigned number and accepts no sign
  // itself; a second one, as in "+-5", therefore fails.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  // Rejects overflow as well as trailing characters, so "12a" is no number rather than 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further: -9223372036854775808 has a magnitude of INT64_MAX +
    // 1. Subtracting from 0 while still unsigned avoids the overflow that negating a signed value
    // would cause.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string text(s);
  // strtod skips leading white space and knows "nan(...)"; Go accepts neither.
  if (std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  if (text.find('(') != std::string::npos) return std::nullopt;
  // A hexadecimal float needs its binary exponent ("0x1p4").
  {
    std::string_view t = text;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    // strtod would read "0x10" as 16; here it is refused.
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
        t.find_first_of("pP") == std::string_view::npos)
      return std::nullopt;
  }
  // Underscores may only separate digits, as in Go's number literals.
  if (text.find('_') != std::string::npos) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '_') {
        plain += text[i];
        continue;
      }
      // Both neighbours must be digits, hexadecimal ones included: "1_000" reads as 1000, while
      // "_1", "1_" and "1__0" fail.
      bool ok = i > 0 && i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i - 1])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 1]));
      if (!ok) return std::nullopt;
    }
    text = plain;
  }
  // strtod sets errno on a range error but does not clear it, so an old value would be mistaken
  // for a new one.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Only overflow is refused, as with "1e999". Underflow may also set ERANGE but keeps its tiny or
  // zero result, and a written "inf" sets no error and passes.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

int64_t ToInt64(const TValue& v) {
  switch (v.kind()) {
    case Kind::Int: return v.as_int();
    // Values above INT64_MAX wrap to negative numbers.
    case Kind::Uint: return static_cast<int64_t>(v.as_uint());
    case Kind::Float: {
      double d = v.as_float();
      if (std::isnan(d)) return INT64_MIN;
      // Casting a NaN or an out-of-range double to an integer is undefined in C++, so these cases
      // get a fixed result. The literal rounds to 2^63 as a double, which is already one too
      // large, hence the >=.
      if (d >= 9.223372036854775807e18 || d < -9.223372036854775807e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Kind::Bool: return v.as_bool() ? 1 : 0;
    // Only whole decimal text counts: "12.5" gives 0, although the float 12.5 gives 12.
    case Kind::String: return ParseDecimal(v.as_string()).value_or(0);
    case Kind::Pointer: return v.is_nil() ? 0 : ToInt64(v.pointee());
    default: return 0;
  }
}

double ToFloat64(const TValue& v) {
  switch (v.kind()) {
    // A double holds integers exactly only up to 2^53; larger ones are rounded.
    case Kind::Int: return static_cast<double>(v.as_int());
    case Kind::Uint: return static_cast<double>(v.as_uint());
    case Kind::Float: return v.as_float();
    case Kind::Bool: return v.as_bool() ? 1 : 0;
    case Kind::String: return ParseFloat(v.as_string()).value_or(0);
    case Kind::Pointer: return v.is_nil() ? 0 : ToFloat64(v.pointee());
    default: return 0;
  }
}

bool IsEmpty(const TValue& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return true;
    case Kind::Bool: return !v.as_bool();
    case Kind::Int: return v.as_int() == 0;
    case Kind::Uint: return v.as_uint() == 0;
    // Negative zero counts as empty, NaN does not, since it equals nothing.
    case Kind::Float: return v.as_float() == 0;
    case Kind::String:
    case Kind::List:
    case Kind::Map: return v.len() == 0;
    case Kind::Time:
    case Kind::Record: return false;
    // Only the pointer itself is tested: one that points to 0 or "" is not empty.
    case Kind::Pointer: return v.is_nil();
  }
  return true;
}

std::optional<TList> ListItems(const TValue& v) {
  if (v.kind() != Kind::List) return std::nullopt;
  return v.items();
}

TValue StringList(const std::vector<std::string>& items) {
  TList out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(TValue::String(s));
  // The element type is given explicitly, so an empty list still knows that it holds strings.
  return TValue::List(std::move(out), kStringType);
}

TValue AnyList(TList items) { return TValue::List(std::move(items), kAnyType); }

TValue IntList(const std::vector<int64_t>& items) {
  TList out;
  out.reserve(items.size());
  for (int64_t i : items) out.push_back(TValue::Int(i));
  return TValue::List(std::move(out), kIntType);
}

TValue StringMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  TMap out;
  // With duplicate keys the last entry wins.
  for (const auto& [k, v] : entries) out.insert_or_assign(k, TValue::String(v));
  return TValue::Map(std::move(out), kStringType);
}

namespace {
// Copies below `v`; `made` counts the elements made so far, and copying
// stops (sharing the rest) once the render cannot pay for more.
TValue DeepCopyAt(const TValue& v, int depth, uint64_t& made) {
  // Beyond the nesting the engine walks, the rest is shared, not copied.
  if (depth > kMaxNesting) return v;
  // Paid for before any element is copied, so a value that is too large stops here and not halfway
  // through its own elements.
  if ((v.kind() == Kind::List || v.kind() == Kind::Map) && !v.is_nil()) {
    // Lists and maps that share their parts copy far larger than they are.
    made += v.len();
    if (budget::TooManyElements(made)) {
      budget::Exceed(budget::ElementsError(made).text());
      return v;
    }
    if (!budget::Charge(1 + static_cast<int64_t>(v.len() / kElementsPerStep))) return v;
  }
  switch (v.kind()) {
    case Kind::List: {
      // A nil list stays nil instead of turning into an empty one; maps do the same below.
      if (v.is_nil()) return v;
      TList items;
      items.reserve(v.len());
      for (size_t i = 0; i < v.len(); ++i) items.push_back(DeepCopyAt(v.at(i).Concrete(), depth + 1, made));
      TValue out = TValue::List(std::move(items), v.elem_type());
      // The new value would otherwise lose the mark that the original came out of an interface.
      return v.from_interface() ? out.AsInterface() : out;
    }
    case Kind::Map: {
      if (v.is_nil()) return v;
      TMap entries;
      v.for_each_entry([&](const std::string& k, const TValue& e) {
        entries.emplace(k, DeepCopyAt(e.Concrete(), depth + 1, made));
        return true;
      });
      TValue out = TValue::Map(std::move(entries), v.elem_type());
      return v.from_interface() ? out.AsInterface() : out;
    }
    default: return v;
  }
}
}  // namespace

TValue DeepCopy(const TValue& v) {
  // One count runs through the whole recursion, so the element limit applies to the complete copy
  // and not to each list or map.
  uint64_t made = 0;
  return DeepCopyAt(v, 0, made);
}

bool Reaches(const TValue& v, const void* target) {
  // Depth-first over the template's own storage, with an explicit stack.
  std::unordered_set<const void*> seen;
  // The stack lives on the heap, so deeply nested values cannot exhaust the call stack.
  std::vector<TValue> todo{v};
  while (!todo.empty()) {
    TValue cur = std::move(todo.back());
    todo.pop_back();
    const void* self = nullptr;
    if (TMap* m = cur.mutable_map()) self = m;
    else if (TList* l = cur.mutable_list()) self = l;
    else continue;  // scalars, and data lists and maps, hold no template storage
    if (self == target) return true;
    // Storage reached by several paths is expanded only once, which also ends the walk if there is
    // a cycle.
    if (!seen.insert(self).second) continue;
    // A render that cannot pay for the whole walk stores nothing: no cycle
    // may be left behind (the render fails on its budget anyway).
    if (!budget::Charge(1 + static_cast<int64_t>(cur.len() / kElementsPerStep))) return true;
    if (TMap* m = cur.mutable_map()) {
      for (const auto& [k, e] : *m) todo.push_back(e);
    } else {
      for (const auto& e : *cur.mutable_list()) todo.push_back(e);
    }
  }
  return false;
}

}  // namespace service::tmpl::funcs
