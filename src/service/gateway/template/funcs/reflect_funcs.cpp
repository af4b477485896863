// Defaults, emptiness, choice and type inspection.
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// The type name as %T prints it; no value and nil are "<nil>".
std::string TypeOf(const TValue& v) { return v.valid() ? v.TypeName() : "<nil>"; }
// A value that is not valid has no kind to ask for, so it gets a fixed name that kindIs can also
// be given.
std::string KindOf(const TValue& v) { return v.valid() ? std::string(v.KindName()) : "invalid"; }

}  // namespace

void AddReflectFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "default", {P::Any, P::Any}, true, [](Args a) -> Result<TValue> {
    // The first argument is the fallback and the second the value under test; with one argument
    // alone the fallback is the result.
    if (a.size() < 2 || IsEmpty(a[1])) return a[0];
    return a[1];
  });
  Add(m, "empty", {P::Any}, false, [](Args a) -> Result<TValue> { return TValue::Bool(IsEmpty(a[0])); });
  Add(m, "coalesce", {P::Any}, true, [](Args a) -> Result<TValue> {
    // The first value that is not empty wins and later ones are not examined; with no arguments,
    // or only empty ones, the result is nil.
    for (const auto& v : a)
      if (!IsEmpty(v)) return v;
    return TValue::Nil();
  });
  // The condition is the last argument: true picks the first value, false the second.
  Add(m, "ternary", {P::Any, P::Any, P::Bool}, false,
      [](Args a) -> Result<TValue> { return a[2].as_bool() ? a[0] : a[1]; });
  Add(m, "deepCopy", {P::Any}, false, [](Args a) -> Result<TValue> {
    // Checked first because neither no value nor nil has a type to copy; both end in an error, not
    // in a nil copy.
    if (!a[0].valid() || a[0].kind() == Kind::Nil) return Error("reflect: call of reflect.Value.Type on zero Value");
    return DeepCopy(a[0]);
  });
  Add(m, "typeOf", {P::Any}, false, [](Args a) -> Result<TValue> { return TValue::String(TypeOf(a[0])); });
  // Compares the exact text, so nil and no value both match "<nil>".
  Add(m, "typeIs", {P::String, P::Any}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(a[0].as_string() == TypeOf(a[1])); });
  Add(m, "typeIsLike", {P::String, P::Any}, false, [](Args a) -> Result<TValue> {
    const std::string t = TypeOf(a[1]);
    // Also accepts a pointer spelling of the value's own type: "*int" matches an int. It does not
    // work the other way round, so "int" does not match a value whose type name is "*int".
    return TValue::Bool(a[0].as_string() == t || a[0].as_string() == "*" + t);
  });
  Add(m, "kindOf", {P::Any}, false, [](Args a) -> Result<TValue> { return TValue::String(KindOf(a[0])); });
  Add(m, "kindIs", {P::String, P::Any}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(a[0].as_string() == KindOf(a[1])); });
  Add(m, "deepEqual", {P::Any, P::Any}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(DeepEqual(a[0], a[1])); });
}

}  // namespace service::tmpl::funcs
