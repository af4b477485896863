// Dictionary functions over map[string]interface {} values, and the
// functions that split text into dictionaries.
#include "service/gateway/template/budget.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

TValue Dict(TMap entries) { return TValue::Map(std::move(entries), kAnyType); }

constexpr std::string_view kSelfContaining = "a dictionary cannot contain itself";

// Merges src into dst. Nested dictionaries merge key by key, in place (one
// from the data in the render's own copy of it); otherwise a key missing
// from dst is added, and an existing one is replaced when it is empty and
// src's is not a plain nil (or always, with `overwrite`, unless only src
// holds a dictionary there). `owners` are the storages of dst and of the
// dictionaries that hold it: no value that leads back to one of them may be
// stored.
Result<bool> MergeInto(TMap& dst, std::vector<const void*>& owners, const TValue& src, bool overwrite) {
  auto cycle = [&](const TValue& v) {
    for (const void* o : owners)
      if (Reaches(v, o)) return true;
    return false;
  };
  // Without `overwrite` a plain nil fills nothing: an empty text stays a text.
  auto untyped_nil = [](const TValue& v) { return v.kind() == Kind::Nil || v.kind() == Kind::Invalid; };
  // The entries are read first: src may be dst itself, or hold it.
  const TMap entries = src.entries();
  for (const auto& [key, sv] : entries) {
    auto it = dst.find(key);
    if (it == dst.end()) {
      if (cycle(sv)) return Error(std::string(kSelfContaining));
      dst.emplace(key, sv);
      if (budget::TooManyElements(dst.size())) return budget::ElementsError(dst.size());
      continue;
    }
    TValue& dv = it->second;
    if (dv.kind() == Kind::Map && sv.kind() == Kind::Map) {
      // A nil map takes the place of an empty one (toJson gives null).
      if (sv.is_nil() && dv.len() == 0) {
        dv = sv;
        continue;
      }
      if (owners.size() > static_cast<size_t>(kMaxNesting)) return Error("maps nested too deeply to merge");
      if (TMap* nested = dv.writable_map()) {
        owners.push_back(nested);
        auto r = MergeInto(*nested, owners, sv, overwrite);
        owners.pop_back();
        if (!r.ok()) return r;
      } else {
        TMap copy = dv.entries();
        if (auto r = MergeInto(copy, owners, sv, overwrite); !r.ok()) return r;
        dv = TValue::Map(std::move(copy), dv.elem_type());
      }
    } else if (sv.kind() == Kind::Map) {
      if (IsEmpty(dv)) {
        if (cycle(sv)) return Error(std::string(kSelfContaining));
        dv = sv;
      }
    } else if (overwrite || (IsEmpty(dv) && !untyped_nil(sv))) {
      if (cycle(sv)) return Error(std::string(kSelfContaining));
      dv = sv;
    }
  }
  return true;
}

Result<TValue> SplitN(const std::string& s, const std::string& sep, int64_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  if (n == 0) return StringMap(out);
  std::vector<std::string> parts;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) {
        parts.push_back(s.substr(i));
        break;
      }
      size_t len = 1;
      while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80 && len < 4) ++len;
      parts.push_back(s.substr(i, len));
      i += len;
      if (budget::TooManyElements(parts.size())) return budget::ElementsError(parts.size());
    }
  } else {
    size_t pos = 0;
    for (;;) {
      if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) break;
      size_t hit = s.find(sep, pos);
      if (hit == std::string::npos) break;
      parts.push_back(s.substr(pos, hit - pos));
      pos = hit + sep.size();
      if (budget::TooManyElements(parts.size())) return budget::ElementsError(parts.size());
    }
    parts.push_back(s.substr(pos));
  }
  if (Error e = budget::CheckElements(parts.size())) return e;
  for (size_t i = 0; i < parts.size(); ++i) out.emplace_back("_" + std::to_string(i), parts[i]);
  return StringMap(out);
}

}  // namespace

void AddDictFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "dict", {P::Any}, true, [](Args a) -> Result<TValue> {
    TMap out;
    for (size_t i = 0; i < a.size(); i += 2) {
      // An odd last key gets an empty text.
      out.insert_or_assign(Strval(a[i]), i + 1 < a.size() ? a[i + 1] : TValue::String(""));
    }
    return Dict(std::move(out));
  });
  // set, unset, merge and mergeOverwrite change a dictionary in place and
  // return it. A dictionary from the data changes in the render's own copy
  // of it (other renders never see the change); outside a render they
  // return a changed copy instead.
  Add(m, "set", {P::Map, P::String, P::Any}, false, [](Args a) -> Result<TValue> {
    if (a[0].is_nil()) return Error("assignment to entry in nil map");
    if (TMap* d = a[0].writable_map()) {
      if (Reaches(a[2], d)) return Error(std::string(kSelfContaining));
      d->insert_or_assign(a[1].as_string(), a[2]);
      return a[0];
    }
    TMap d = a[0].entries();
    d.insert_or_assign(a[1].as_string(), a[2]);
    return Dict(std::move(d));
  });
  Add(m, "unset", {P::Map, P::String}, false, [](Args a) -> Result<TValue> {
    if (a[0].is_nil()) return a[0];
    if (TMap* d = a[0].writable_map()) {
      d->erase(a[1].as_string());
      return a[0];
    }
    TMap d = a[0].entries();
    d.erase(a[1].as_string());
    return Dict(std::move(d));
  });
  Add(m, "hasKey", {P::Map, P::String}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(a[0].find(a[1].as_string()).has_value()); });
  Add(m, "pluck", {P::String, P::Map}, true, [](Args a) -> Result<TValue> {
    TList out;
    for (const auto& d : a.subspan(1))
      if (auto v = d.find(a[0].as_string())) out.push_back(*v);
    return AnyList(std::move(out));
  });
  Add(m, "keys", {P::Map}, true, [](Args a) -> Result<TValue> {
    uint64_t total = 0;
    for (const auto& d : a) total += d.len();
    if (Error e = budget::CheckElements(total)) return e;
    std::vector<std::string> out;
    for (const auto& d : a)
      for (auto& k : d.keys()) out.push_back(std::move(k));
    return StringList(out);
  });
  Add(m, "values", {P::Map}, false, [](Args a) -> Result<TValue> {
    TList out;
    a[0].for_each_entry([&](const std::string&, const TValue& v) {
      out.push_back(v);
      return true;
    });
    return AnyList(std::move(out));
  });
  Add(m, "pick", {P::Map, P::String}, true, [](Args a) -> Result<TValue> {
    TMap out;
    for (const auto& k : a.subspan(1))
      if (auto v = a[0].find(k.as_string())) out.insert_or_assign(k.as_string(), *v);
    return Dict(std::move(out));
  });
  Add(m, "omit", {P::Map, P::String}, true, [](Args a) -> Result<TValue> {
    TMap out = a[0].entries();
    for (const auto& k : a.subspan(1)) out.erase(k.as_string());
    return Dict(std::move(out));
  });
  auto merge = [](bool overwrite) {
    return [overwrite](Args a) -> Result<TValue> {
      if (TMap* d = a[0].writable_map()) {
        std::vector<const void*> owners{d};
        for (const auto& src : a.subspan(1))
          if (auto r = MergeInto(*d, owners, src, overwrite); !r.ok()) return r.error();
        return a[0];
      }
      TMap dst = a[0].entries();
      std::vector<const void*> owners{&dst};
      for (const auto& src : a.subspan(1))
        if (auto r = MergeInto(dst, owners, src, overwrite); !r.ok()) return r.error();
      return Dict(std::move(dst));
    };
  };
  Add(m, "merge", {P::Map, P::Map}, true, merge(false));
  Add(m, "mergeOverwrite", {P::Map, P::Map}, true, merge(true));
  Add(m, "split", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    return SplitN(a[1].as_string(), a[0].as_string(), -1);
  });
  Add(m, "splitn", {P::String, P::Int, P::String}, false, [](Args a) -> Result<TValue> {
    return SplitN(a[2].as_string(), a[0].as_string(), a[1].as_int());
  });
}

}  // namespace service::tmpl::funcs
