// List functions. They accept any list type; results are []interface {}
// unless the function keeps the input's type (slice) or makes strings.
#include <algorithm>

#include <fmt/format.h>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// Nil has no type at all, so asking for its kind fails like a nil dereference.
Error NotAList(std::string_view what, const TValue& v) {
  if (!v.valid() || v.kind() == Kind::Nil)
    return Error("runtime error: invalid memory address or nil pointer dereference");
  return Error(fmt::format("Cannot {} on type {}", what, v.KindName()));
}

// The elements of `v` or the function's error for a value that is no list.
Result<TList> Items(std::string_view what, const TValue& v) {
  auto items = ListItems(v);
  if (!items) return NotAList(what, v);
  return std::move(*items);
}

bool Contains(const TList& items, const TValue& v) {
  return std::any_of(items.begin(), items.end(), [&](const TValue& x) { return DeepEqual(x, v); });
}

// The elements of `items` not equal to any of `drop` (nor, with `unique`, to
// an element kept before them). Comparisons are charged: both lists may be long.
Result<TValue> Keep(TList items, const TList& drop, bool unique) {
  TList out;
  for (auto& x : items) {
    if (!budget::ChargeElements(drop.size() + (unique ? out.size() : 0))) return budget::SpentError();
    if (Contains(drop, x) || (unique && Contains(out, x))) continue;
    out.push_back(std::move(x));
  }
  return AnyList(std::move(out));
}

// The text forms of a value's elements, nil elements left out; a value that
// is no list becomes a list of its own text form.
std::vector<std::string> Strings(const TValue& v) {
  std::vector<std::string> out;
  if (v.kind() == Kind::List) {
    for (const auto& x : v.items())
      if (x.valid() && x.kind() != Kind::Nil) out.push_back(Strval(x));
    return out;
  }
  if (!v.valid() || v.kind() == Kind::Nil) return out;
  out.push_back(Strval(v));
  return out;
}

using ListOp = std::function<Result<TValue>(TList items, Args rest)>;

// Registers a function whose first parameter is a list.
void AddListOp(FuncMap& m, const std::string& name, std::string what, std::vector<Param> params, bool variadic,
               ListOp op) {
  Add(m, name, std::move(params), variadic, [what = std::move(what), op = std::move(op)](Args a) -> Result<TValue> {
    auto items = Items(what, a[0]);
    if (!items.ok()) return items.error();
    return op(std::move(*items), a.subspan(1));
  });
}

}  // namespace

void AddListFuncs(FuncMap& m) {
  using P = Param;
  auto make_list = [](Args a) -> Result<TValue> { return AnyList(TList(a.begin(), a.end())); };
  Add(m, "list", {P::Any}, true, make_list);
  Add(m, "tuple", {P::Any}, true, make_list);

  auto push = [](TList items, Args rest) -> Result<TValue> {
    items.push_back(rest[0]);
    return AnyList(std::move(items));
  };
  AddListOp(m, "append", "push", {P::Any, P::Any}, false, push);
  AddListOp(m, "push", "push", {P::Any, P::Any}, false, push);
  AddListOp(m, "prepend", "prepend", {P::Any, P::Any}, false, [](TList items, Args rest) -> Result<TValue> {
    items.insert(items.begin(), rest[0]);
    return AnyList(std::move(items));
  });
  AddListOp(m, "first", "find first", {P::Any}, false, [](TList items, Args) -> Result<TValue> {
    return items.empty() ? TValue::Nil() : items.front();
  });
  AddListOp(m, "last", "find last", {P::Any}, false, [](TList items, Args) -> Result<TValue> {
    return items.empty() ? TValue::Nil() : items.back();
  });
  AddListOp(m, "rest", "find rest", {P::Any}, false, [](TList items, Args) -> Result<TValue> {
    if (items.empty()) return TValue::NilList();
    return AnyList(TList(items.begin() + 1, items.end()));
  });
  AddListOp(m, "initial", "find initial", {P::Any}, false, [](TList items, Args) -> Result<TValue> {
    if (items.empty()) return TValue::NilList();
    items.pop_back();
    return AnyList(std::move(items));
  });
  AddListOp(m, "reverse", "find reverse", {P::Any}, false, [](TList items, Args) -> Result<TValue> {
    std::reverse(items.begin(), items.end());
    return AnyList(std::move(items));
  });
  AddListOp(m, "uniq", "find uniq", {P::Any}, false,
            [](TList items, Args) -> Result<TValue> { return Keep(std::move(items), {}, true); });
  AddListOp(m, "without", "find without", {P::Any, P::Any}, true, [](TList items, Args omit) -> Result<TValue> {
    return Keep(std::move(items), TList(omit.begin(), omit.end()), false);
  });
  AddListOp(m, "compact", "compact", {P::Any}, false, [](TList items, Args) -> Result<TValue> {
    TList out;
    for (auto& x : items)
      if (!IsEmpty(x)) out.push_back(std::move(x));
    return AnyList(std::move(out));
  });
  Add(m, "has", {P::Any, P::Any}, false, [](Args a) -> Result<TValue> {
    if (!a[1].valid() || a[1].kind() == Kind::Nil) return TValue::Bool(false);
    auto items = Items("find has", a[1]);
    if (!items.ok()) return items.error();
    return TValue::Bool(Contains(*items, a[0]));
  });
  Add(m, "slice", {P::Any, P::Any}, true, [](Args a) -> Result<TValue> {
    const TValue& l = a[0];
    if (l.kind() != Kind::List) {
      std::string kind = l.valid() && l.kind() != Kind::Nil ? std::string(l.KindName()) : "invalid";
      return Error("list should be type of slice or array but " + kind);
    }
    const int64_t len = static_cast<int64_t>(l.len());
    // An empty list slices to nil, whatever the bounds.
    if (len == 0) return TValue::Nil();
    int64_t start = a.size() > 1 ? ToInt64(a[1]) : 0;
    int64_t end = a.size() > 2 ? ToInt64(a[2]) : len;
    if (start < 0 || end < start || end > len) return Error("reflect.Value.Slice: slice index out of bounds");
    TList items = l.items();
    return TValue::List(TList(items.begin() + start, items.begin() + end), l.elem_type());
  });
  Add(m, "concat", {P::Any}, true, [](Args a) -> Result<TValue> {
    uint64_t total = 0;
    for (const auto& l : a) total += l.kind() == Kind::List ? l.len() : 0;
    if (budget::TooManyElements(total)) return budget::ElementsError(total);
    TList out;
    for (const auto& l : a) {
      if (l.kind() != Kind::List) {
        if (!l.valid() || l.kind() == Kind::Nil)
          return Error("runtime error: invalid memory address or nil pointer dereference");
        return Error(fmt::format("Cannot concat type {} as list", l.KindName()));
      }
      for (auto& x : l.items()) out.push_back(std::move(x));
    }
    if (out.empty()) return TValue::NilList();
    return AnyList(std::move(out));
  });
  Add(m, "sortAlpha", {P::Any}, false, [](Args a) -> Result<TValue> {
    // Anything but a list sorts as the one-element list of its text form.
    if (a[0].kind() != Kind::List) return StringList({Strval(a[0])});
    if (TList* l = a[0].mutable_list(); l && a[0].elem_type() == kStringType) {
      // A []string is sorted where it is, as the reference does; other lists are copied.
      std::sort(l->begin(), l->end(), [](const TValue& x, const TValue& y) { return x.as_string() < y.as_string(); });
      return a[0];
    }
    auto s = Strings(a[0]);
    std::sort(s.begin(), s.end());
    return StringList(s);
  });
  Add(m, "join", {P::String, P::Any}, false, [](Args a) -> Result<TValue> {
    auto s = Strings(a[1]);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i) out += a[0].as_string();
      out += s[i];
      if (budget::TooManyBytes(out.size())) return budget::BytesError(out.size());
    }
    return TValue::String(std::move(out));
  });
  Add(m, "toStrings", {P::Any}, false, [](Args a) -> Result<TValue> { return StringList(Strings(a[0])); });
  Add(m, "splitList", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    const std::string& sep = a[0].as_string();
    const std::string& s = a[1].as_string();
    std::vector<std::string> parts;
    if (sep.empty()) {
      // Go splits into single characters.
      for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80 && n < 4) ++n;
        parts.push_back(s.substr(i, n));
        i += n;
        if (budget::TooManyElements(parts.size())) return budget::ElementsError(parts.size());
      }
      return StringList(parts);
    }
    size_t pos = 0;
    for (;;) {
      size_t hit = s.find(sep, pos);
      if (hit == std::string::npos) break;
      parts.push_back(s.substr(pos, hit - pos));
      pos = hit + sep.size();
      if (budget::TooManyElements(parts.size())) return budget::ElementsError(parts.size());
    }
    parts.push_back(s.substr(pos));
    return StringList(parts);
  });
}

}  // namespace service::tmpl::funcs
