// Dictionary functions over map[string]interface {} values, and the
// functions that split text into dictionaries.
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

TValue Dict(TMap entries) { return TValue::Map(std::move(entries), kAnyType); }

// Merges src into dst. Nested dictionaries merge key by key; otherwise a key
// missing from dst is added, and an existing one is replaced when it is empty
// (or always, with `overwrite`, unless only src holds a dictionary there).
void MergeInto(TMap& dst, const TValue& src, bool overwrite) {
  src.for_each_entry([&](const std::string& key, const TValue& sv) {
    auto it = dst.find(key);
    if (it == dst.end()) {
      dst.emplace(key, sv);
      return true;
    }
    TValue& dv = it->second;
    if (dv.kind() == Kind::Map && sv.kind() == Kind::Map) {
      TMap nested = dv.entries();
      MergeInto(nested, sv, overwrite);
      dv = TValue::Map(std::move(nested), dv.elem_type());
    } else if (sv.kind() == Kind::Map) {
      if (IsEmpty(dv)) dv = sv;
    } else if (overwrite || IsEmpty(dv)) {
      dv = sv;
    }
    return true;
  });
}

std::vector<std::pair<std::string, std::string>> SplitN(const std::string& s, const std::string& sep, int64_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  if (n == 0) return out;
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
    }
  } else {
    size_t pos = 0;
    for (;;) {
      if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) break;
      size_t hit = s.find(sep, pos);
      if (hit == std::string::npos) break;
      parts.push_back(s.substr(pos, hit - pos));
      pos = hit + sep.size();
    }
    parts.push_back(s.substr(pos));
  }
  for (size_t i = 0; i < parts.size(); ++i) out.emplace_back("_" + std::to_string(i), parts[i]);
  return out;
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
  Add(m, "set", {P::Map, P::String, P::Any}, false, [](Args a) -> Result<TValue> {
    if (a[0].is_nil()) return Error("assignment to entry in nil map");
    TMap d = a[0].entries();
    d.insert_or_assign(a[1].as_string(), a[2]);
    return Dict(std::move(d));
  });
  Add(m, "unset", {P::Map, P::String}, false, [](Args a) -> Result<TValue> {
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
      TMap dst = a[0].entries();
      for (const auto& src : a.subspan(1)) MergeInto(dst, src, overwrite);
      return Dict(std::move(dst));
    };
  };
  Add(m, "merge", {P::Map, P::Map}, true, merge(false));
  Add(m, "mergeOverwrite", {P::Map, P::Map}, true, merge(true));
  Add(m, "split", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    return StringMap(SplitN(a[1].as_string(), a[0].as_string(), -1));
  });
  Add(m, "splitn", {P::String, P::Int, P::String}, false, [](Args a) -> Result<TValue> {
    return StringMap(SplitN(a[2].as_string(), a[0].as_string(), a[1].as_int()));
  });
}

}  // namespace service::tmpl::funcs
