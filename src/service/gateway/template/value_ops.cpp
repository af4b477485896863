// Truth and deep equality of template values, as Go defines them.
#include "service/gateway/template/budget.h"
#include "service/gateway/template/func.h"

namespace service::tmpl {

// Numbers are true when non-zero, so NaN counts as true; strings, lists and maps when non-empty. A
// pointer is judged by being non-nil, not by its target, and a time or record is true whatever it
// holds.
bool IsTrue(const TValue& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return false;
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.as_int() != 0;
    case Kind::Uint: return v.as_uint() != 0;
    case Kind::Float: return v.as_float() != 0;
    case Kind::String:
    case Kind::List:
    case Kind::Map: return v.len() > 0;
    case Kind::Pointer: return !v.is_nil();
    case Kind::Time:
    case Kind::Record: return true;
  }
  return false;
}

namespace {
bool DeepEqualAt(const TValue& a, const TValue& b, int depth);

// a.TypeName() == b.TypeName() without building the names.
bool SameType(const TValue& a, const TValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Int:
    case Kind::Uint: return a.int_type() == b.int_type();
    case Kind::List:
    case Kind::Map: return a.elem_type() == b.elem_type();
    case Kind::Record: return a.as_record().type_name == b.as_record().type_name;
    // A pointer's type depends on its whole pointee chain, so here the names do get built. The
    // kinds under default have a single type each.
    case Kind::Pointer: return a.TypeName() == b.TypeName();
    default: return true;
  }
}
}  // namespace

bool DeepEqual(const TValue& a, const TValue& b) { return DeepEqualAt(a, b, 0); }

namespace {
bool DeepEqualAt(const TValue& a, const TValue& b, int depth) {
  if (depth > kMaxNesting) return false;
  // Handled before SameType, which would tell Invalid and Nil apart by kind; here they equal each
  // other and nothing else.
  bool a_none = a.kind() == Kind::Invalid || a.kind() == Kind::Nil;
  bool b_none = b.kind() == Kind::Invalid || b.kind() == Kind::Nil;
  if (a_none || b_none) return a_none && b_none;
  if (!SameType(a, b)) return false;
  switch (a.kind()) {
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Uint: return a.as_uint() == b.as_uint();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    // Compares offset and zone name as well, so the same instant shown in two zones is unequal.
    case Kind::Time: return a.as_time() == b.as_time();
    case Kind::List: {
      if (a.is_nil() != b.is_nil() || a.len() != b.len()) return false;
      // Also makes a list equal to itself when it holds a NaN, which would fail element by
      // element. Wrapped JSON lists return nullptr and take the long way.
      if (a.mutable_list() && a.mutable_list() == b.mutable_list()) return true;  // the same storage
      // Lists and maps that share their parts compare far more than their size.
      if (!budget::Charge(1 + static_cast<int64_t>(a.len() / kElementsPerStep))) return false;
      for (size_t i = 0; i < a.len(); i++)
        if (!DeepEqualAt(a.at(i), b.at(i), depth + 1)) return false;
      return true;
    }
    case Kind::Map: {
      if (a.is_nil() != b.is_nil() || a.len() != b.len()) return false;
      if (a.mutable_map() && a.mutable_map() == b.mutable_map()) return true;  // the same storage
      // A refused charge reports unequal, so false can also mean that the budget ran out. Small
      // maps cost one step, larger ones one more per kElementsPerStep entries.
      if (!budget::Charge(1 + static_cast<int64_t>(a.len() / kElementsPerStep))) return false;
      bool eq = true;
      // The lengths already match, so finding each key of a in b with an equal value is enough.
      // Returning eq stops at the first difference.
      a.for_each_entry([&](const std::string& k, const TValue& v) {
        auto o = b.find(k);
        eq = o && DeepEqualAt(v, *o, depth + 1);
        return eq;
      });
      return eq;
    }
    case Kind::Record: {
      const Record& x = a.as_record();
      const Record& y = b.as_record();
      if (&x == &y) return true;
      if (x.fields.size() != y.fields.size() || x.text != y.text) return false;
      for (size_t i = 0; i < x.fields.size(); i++)
        if (x.fields[i].first != y.fields[i].first || !DeepEqualAt(x.fields[i].second, y.fields[i].second, depth + 1))
          return false;
      return true;
    }
    case Kind::Pointer:
      if (a.is_nil() || b.is_nil()) return a.is_nil() == b.is_nil();
      // Pointers use up nesting depth as well, so a long chain of them ends at kMaxNesting.
      return DeepEqualAt(a.pointee(), b.pointee(), depth + 1);
    default: return false;
  }
}
}  // namespace

}  // namespace service::tmpl
