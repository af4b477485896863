// Semantic version functions.
#include <cctype>
#include <map>

#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/semver.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// VersionRecord puts this name on the record. The pointer form below is the self type of the
// comparison methods' argument.
constexpr std::string_view kVersionType = "semver.Version";
constexpr std::string_view kVersionPtrType = "*semver.Version";

bool SemverChars(std::string_view s) {
  // An empty string has no character to reject and passes, so the setters below accept "" and
  // thereby drop the pre-release or metadata.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// Declared ahead because the two depend on each other: the methods below build new records, and
// VersionRecord stores the address of FindVersionMethod in each record.
TValue VersionRecord(const semver::Version& v);

// The version behind a receiver or argument (a version or a pointer to one).
semver::Version VersionOf(const TValue& v) {
  // Fields are read by position, not by name, so the order here must match the list VersionRecord
  // writes. A nil pointer has to be ruled out by the caller first, as the comparison methods do.
  const Record& r = v.kind() == Kind::Pointer ? v.pointee().as_record() : v.as_record();
  semver::Version out;
  out.major = static_cast<int64_t>(r.fields[0].second.as_uint());
  out.minor = static_cast<int64_t>(r.fields[1].second.as_uint());
  out.patch = static_cast<int64_t>(r.fields[2].second.as_uint());
  out.prerelease = r.fields[3].second.as_string();
  out.metadata = r.fields[4].second.as_string();
  out.original = r.fields[5].second.as_string();
  return out;
}

// A changed version keeps the "v" its original text started with.
semver::Version Renamed(semver::Version v) {
  // String() is built from the current fields, so call this after they have changed. Stepping the
  // minor version of "v1.2.3" gives the original text "v1.3.0", and "1.2.3" gives "1.3.0".
  const bool had_v = !v.original.empty() && v.original[0] == 'v';
  v.original = (had_v ? "v" : "") + v.String();
  return v;
}

using MethodTable = std::map<std::string, Method, std::less<>>;

// Adapts a function on semver::Version to the engine's method signature by unpacking the receiver
// on each call. The function works on a fresh copy, so the mutating methods below can take their
// version by value and change it without touching the receiver's record.
template <typename F>
Method M(std::vector<Param> params, F f) {
  return Method{std::move(params),
                [f](const TValue& recv, std::span<const TValue> a) -> Result<TValue> { return f(VersionOf(recv), a); }};
}

// Methods of a version value; `pointer` adds those that need a *semver.Version.
const Method* FindVersionMethod(std::string_view name, bool pointer) {
  // Both tables are built on the first lookup and not changed afterwards, so the entry addresses
  // returned at the end stay valid for the rest of the program.
  static const MethodTable value_methods = [] {
    MethodTable m;
    m["Major"] = M({}, [](const semver::Version& v, Args) -> Result<TValue> { return TValue::Uint(v.major, IntType::Uint64); });
    m["Minor"] = M({}, [](const semver::Version& v, Args) -> Result<TValue> { return TValue::Uint(v.minor, IntType::Uint64); });
    m["Patch"] = M({}, [](const semver::Version& v, Args) -> Result<TValue> { return TValue::Uint(v.patch, IntType::Uint64); });
    m["Prerelease"] = M({}, [](const semver::Version& v, Args) -> Result<TValue> { return TValue::String(v.prerelease); });
    m["Metadata"] = M({}, [](const semver::Version& v, Args) -> Result<TValue> { return TValue::String(v.metadata); });
    m["String"] = M({}, [](const semver::Version& v, Args) -> Result<TValue> { return TValue::String(v.String()); });
    // Stepping a part resets the lower ones and drops pre-release and metadata: 1.2.3-beta.1
    // becomes 2.0.0. The result is a new record.
    m["IncMajor"] = M({}, [](semver::Version v, Args) -> Result<TValue> {
      v.major++;
      v.minor = v.patch = 0;
      v.prerelease.clear();
      v.metadata.clear();
      return VersionRecord(Renamed(v));
    });
    m["IncMinor"] = M({}, [](semver::Version v, Args) -> Result<TValue> {
      v.minor++;
      v.patch = 0;
      v.prerelease.clear();
      v.metadata.clear();
      return VersionRecord(Renamed(v));
    });
    m["IncPatch"] = M({}, [](semver::Version v, Args) -> Result<TValue> {
      // A pre-release steps to its release; a release to the next patch.
      if (v.prerelease.empty()) v.patch++;
      // Cleared only after the test above has read it: 1.2.3-beta.1 becomes 1.2.3, while 1.2.3
      // becomes 1.2.4.
      v.prerelease.clear();
      v.metadata.clear();
      return VersionRecord(Renamed(v));
    });
    m["SetPrerelease"] = M({Param::String}, [](semver::Version v, Args a) -> Result<TValue> {
      const std::string& p = a[0].as_string();
      if (!SemverChars(p)) return Error("Invalid Prerelease string");
      // Walks the dot-separated segments. The bound is inclusive so that an empty string or an
      // empty last segment still gets its turn, and stepping past the dot ends the loop after the
      // last one.
      for (size_t i = 0; i <= p.size();) {
        size_t dot = p.find('.', i);
        if (dot == std::string::npos) dot = p.size();
        std::string_view seg(p.data() + i, dot - i);
        const bool numeric = !seg.empty() && seg.find_first_not_of("0123456789") == std::string_view::npos;
        // Only an all-digit segment of two or more characters may not start with 0: "beta.01"
        // fails, while "beta.0" and "rc01" pass.
        if (numeric && seg.size() > 1 && seg[0] == '0') return Error("Version segment starts with 0");
        i = dot + 1;
      }
      v.prerelease = p;
      return VersionRecord(Renamed(v));
    });
    // Unlike SetPrerelease, this has no rule on leading zeros, so "001" is accepted.
    m["SetMetadata"] = M({Param::String}, [](semver::Version v, Args a) -> Result<TValue> {
      if (!SemverChars(a[0].as_string())) return Error("Invalid Metadata string");
      v.metadata = a[0].as_string();
      return VersionRecord(Renamed(v));
    });
    return m;
  }();
  // These are found only when the lookup is for a pointer.
  static const MethodTable pointer_methods = [] {
    MethodTable m;
    m["Original"] = M({}, [](const semver::Version& v, Args) -> Result<TValue> { return TValue::String(v.original); });
    // Builds a comparison method from a function that turns the -1, 0 or 1 of semver::Compare into
    // the method's result, so the four methods share one nil check and one argument type.
    auto compare = [](std::function<TValue(int)> result) {
      Method out = M({Param::Self}, [result](const semver::Version& v, Args a) -> Result<TValue> {
        // Has to come before VersionOf, which follows the pointer without a check of its own.
        if (a[0].is_nil()) return Error("runtime error: invalid memory address or nil pointer dereference");
        return result(semver::Compare(v, VersionOf(a[0])));
      });
      out.self_type = kVersionPtrType;
      return out;
    };
    // For 1.2.0 against 1.10.0 Compare gives -1, so LessThan is true and the other two tests are
    // false.
    m["LessThan"] = compare([](int c) { return TValue::Bool(c < 0); });
    m["GreaterThan"] = compare([](int c) { return TValue::Bool(c > 0); });
    m["Equal"] = compare([](int c) { return TValue::Bool(c == 0); });
    m["Compare"] = compare([](int c) { return TValue::Int(c); });
    return m;
  }();
  // A pointer gets both sets: the value methods are tried first and the pointer ones after them.
  // An unknown name gives a null pointer.
  if (auto it = value_methods.find(name); it != value_methods.end()) return &it->second;
  if (pointer)
    if (auto it = pointer_methods.find(name); it != pointer_methods.end()) return &it->second;
  return nullptr;
}

// A version value: a record with the version's (unexported) parts that
// prints as the normalised version text.
TValue VersionRecord(const semver::Version& v) {
  auto r = std::make_shared<Record>();
  r->type_name = kVersionType;
  // VersionOf reads these by index, so a new field belongs at the end, and a reordering must be
  // made in both places. The numbers are stored as unsigned values and cast back to int64_t there.
  r->fields = {{"major", TValue::Uint(v.major, IntType::Uint64)},
               {"minor", TValue::Uint(v.minor, IntType::Uint64)},
               {"patch", TValue::Uint(v.patch, IntType::Uint64)},
               {"pre", TValue::String(v.prerelease)},
               {"metadata", TValue::String(v.metadata)},
               {"original", TValue::String(v.original)}};
  // The text is fixed when the record is built, which holds because a changed version always gets
  // a new record.
  r->text = v.String();
  r->find_method = &FindVersionMethod;
  return TValue::FromRecord(std::move(r));
}

// What semver returns: a pointer to a version.
TValue VersionValue(const semver::Version& v) { return TValue::Pointer(VersionRecord(v)); }

}  // namespace

void AddSemverFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "semver", {P::String}, false, [](Args a) -> Result<TValue> {
    auto v = semver::Parse(a[0].as_string());
    if (!v.ok()) return v.error();
    return VersionValue(*v);
  });
  // The constraint comes first and the version second.
  Add(m, "semverCompare", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    auto v = semver::Parse(a[1].as_string());
    if (!v.ok()) {
      // A bad constraint is reported before a bad version.
      auto c = semver::Satisfies(a[0].as_string(), semver::Version{});
      // The default version only serves to get the constraint parsed; whether it satisfies the
      // constraint is ignored.
      return c.ok() ? v.error() : c.error();
    }
    auto ok = semver::Satisfies(a[0].as_string(), *v);
    // A version that fails a well-formed constraint is a false result, not an error.
    if (!ok.ok()) return ok.error();
    return TValue::Bool(*ok);
  });
}

}  // namespace service::tmpl::funcs
