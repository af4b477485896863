// The template language's built-in functions.
#include <fmt/format.h>

#include "service/gateway/template/exec.h"
#include "service/gateway/template/utf8.h"

namespace service::tmpl {
namespace {

using Args = std::span<const TValue>;

// A nil interface compares and indexes like no value.
TValue Indirect(const TValue& v) { return v.kind() == Kind::Nil ? TValue() : v; }

// The operand classes that comparison works on. Invalid stands both for the absence of a value and
// for kinds outside this list, such as List, Map, Record and Pointer, so Equal also has to ask
// valid() to tell the two apart.
enum class Basic { Invalid, Bool, Int, Uint, Float, String };

Basic BasicKind(const TValue& v) {
  switch (v.kind()) {
    case Kind::Bool: return Basic::Bool;
    case Kind::Int: return Basic::Int;
    case Kind::Uint: return Basic::Uint;
    case Kind::Float: return Basic::Float;
    case Kind::String: return Basic::String;
    default: return Basic::Invalid;
  }
}

// Reported when both operands hold a value but their classes do not match, as with an Int and a
// Float. The error below is for operands that have no order, such as two Bools given to Less.
const Error kBadComparison("incompatible types for comparison");
const Error kBadComparisonType("invalid type for comparison");

// Equality behind eq, ne and le. Operands of one basic class compare by value, and Int against
// Uint compares by number. The remaining kinds pass a series of checks, each of which relies on
// the ones before it, and reach DeepEqual last.
Result<bool> Equal(const TValue& a0, const TValue& b0) {
  TValue a = Indirect(a0), b = Indirect(b0);
  Basic k1 = BasicKind(a), k2 = BasicKind(b);
  if (k1 != k2) {
    // The sign test must come before the cast: -1 as uint64_t is 18446744073709551615 and would
    // equal that Uint.
    if (k1 == Basic::Int && k2 == Basic::Uint) return a.as_int() >= 0 && static_cast<uint64_t>(a.as_int()) == b.as_uint();
    if (k1 == Basic::Uint && k2 == Basic::Int) return b.as_int() >= 0 && a.as_uint() == static_cast<uint64_t>(b.as_int());
    // Two present values of different classes are an error, so comparing Int 1 with Float 1.0
    // fails instead of giving false. If one side is no value at all, the answer is simply false.
    if (a.valid() && b.valid()) return kBadComparison;
    return false;
  }
  switch (k1) {
    case Basic::Bool: return a.as_bool() == b.as_bool();
    case Basic::Int: return a.as_int() == b.as_int();
    case Basic::Uint: return a.as_uint() == b.as_uint();
    case Basic::Float: return a.as_float() == b.as_float();
    case Basic::String: return a.as_string() == b.as_string();
    case Basic::Invalid: break;
  }
  // Two values of different types do not compare, even when one is a nil
  // map, list or pointer; an untyped nil compares with anything.
  if (a.valid() && b.valid() && (a.kind() != b.kind() || a.TypeName() != b.TypeName())) {
    return Error(fmt::format("non-comparable types {}: {}, {}: {}", Sprintf("%s", std::span(&a, 1)), a.TypeName(),
                             b.TypeName(), Sprintf("%v", std::span(&b, 1))));
  }
  // At least one side is nil here: equal only if both are. Deciding this before the comparability
  // check lets a typed list or map be tested against nil, although two non-nil lists give an
  // error.
  if (a.is_nil() || b.is_nil()) return a.is_nil() == b.is_nil();
  // Lists and maps do not compare, nor do records with list or map fields.
  bool comparable = b.kind() != Kind::List && b.kind() != Kind::Map;
  // For two valid values the kinds and type names already match, so looking at b's fields speaks
  // for both. Only direct fields are examined, and a list or map that came from an interface field
  // does not count.
  if (b.kind() == Kind::Record)
    for (const auto& [name, f] : b.as_record().fields)
      if (!f.from_interface() && (f.kind() == Kind::List || f.kind() == Kind::Map)) comparable = false;
  if (!comparable)
    return Error(fmt::format("non-comparable type {}: {}", Sprintf("%s", std::span(&b, 1)), b.TypeName()));
  // Pointers are equal when they point to the same value.
  if (a.kind() == Kind::Pointer) return &a.pointee() == &b.pointee();
  // Compares contents. Lists, maps and pointers have been dealt with above, as have records with
  // list or map fields of their own.
  return DeepEqual(a, b);
}

// The strict order behind lt, le, gt and ge. It is defined for Int, Uint, Float and String; a Bool
// pair falls through to the switch's default and gives an error.
Result<bool> Less(const TValue& a0, const TValue& b0) {
  TValue a = Indirect(a0), b = Indirect(b0);
  Basic k1 = BasicKind(a), k2 = BasicKind(b);
  if (k1 == Basic::Invalid || k2 == Basic::Invalid) return kBadComparisonType;
  if (k1 != k2) {
    // A negative Int is below any Uint, so it is settled before the cast. For -1 and 5 the first
    // test gives true; the cast alone would compare 18446744073709551615 with 5 and give false.
    if (k1 == Basic::Int && k2 == Basic::Uint) return a.as_int() < 0 || static_cast<uint64_t>(a.as_int()) < b.as_uint();
    if (k1 == Basic::Uint && k2 == Basic::Int) return b.as_int() >= 0 && a.as_uint() < static_cast<uint64_t>(b.as_int());
    return kBadComparison;
  }
  switch (k1) {
    case Basic::Int: return a.as_int() < b.as_int();
    case Basic::Uint: return a.as_uint() < b.as_uint();
    case Basic::Float: return a.as_float() < b.as_float();
    case Basic::String: return a.as_string() < b.as_string();
    default: return kBadComparisonType;
  }
}

// Carries an error through unchanged and wraps a plain answer as a template value, so that the
// comparison functions can return it directly.
Result<TValue> FromBool(const Result<bool>& r) {
  if (!r.ok()) return r.error();
  return TValue::Bool(*r);
}

// True if the first argument equals one or more of the others. The scan stops at the first match
// or error, so order matters: 1 against 1, "a" is true, while 1 against 2, "a" is an error because
// the String is reached.
Result<TValue> Eq(Args args) {
  if (args.size() < 2) return Error("missing argument for comparison");
  for (size_t i = 1; i < args.size(); i++) {
    Result<bool> r = Equal(args[0], args[i]);
    if (!r.ok()) return r.error();
    if (*r) return TValue::Bool(true);
  }
  return TValue::Bool(false);
}

// Less runs first, so operands without an order fail with its error and Equal is asked only when
// Less says no. Reads a[0] and a[1] unchecked and relies on the two parameters it is registered
// with.
Result<TValue> Le(Args a) {
  Result<bool> lt = Less(a[0], a[1]);
  if (!lt.ok()) return lt.error();
  if (*lt) return TValue::Bool(true);
  return FromBool(Equal(a[0], a[1]));
}

// An index argument: an integer in [0, cap].
Result<int64_t> IndexArg(const TValue& i0, size_t cap) {
  // A Uint above the int64_t maximum turns negative in the cast below, and the x < 0 test then
  // rejects it. The bound is inclusive because Slice may use an index equal to the length; Index
  // makes its own stricter check.
  TValue i = Indirect(i0);
  int64_t x;
  if (i.kind() == Kind::Int) x = i.as_int();
  else if (i.kind() == Kind::Uint) x = static_cast<int64_t>(i.as_uint());
  else if (!i.valid()) return Error("cannot index slice/array with nil");
  else return Error(fmt::format("cannot index slice/array with type {}", i.TypeName()));
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Error(fmt::format("index out of range: {}", x));
  return x;
}

// The value a lookup yields for a missing key, chosen by the map's element type name. A type such
// as "[]string" gives a nil list that still knows its element type "string"; names not listed here
// give nil.
TValue ZeroOf(std::string_view type) {
  if (type == kStringType) return TValue::String("");
  if (type == kIntType) return TValue::Int(0);
  if (type == kInt64Type) return TValue::Int64(0);
  if (type == kFloat64Type) return TValue::Float(0);
  if (type == "bool") return TValue::Bool(false);
  if (type.starts_with("[]")) return TValue::NilList(type.substr(2));
  return TValue::Nil();
}

// Applies the index arguments from left to right, each to the result of the one before: with a map
// of lists, the second argument is the key and the third the position. With no index arguments the
// item comes back as it is.
Result<TValue> Index(Args args) {
  TValue item = Indirect(args[0]);
  if (!item.valid()) return Error("index of untyped nil");
  for (size_t k = 1; k < args.size(); k++) {
    // One pointer level is followed before each index. The explicit TValue copies the pointee
    // before item, which holds the pointer, is overwritten.
    if (item.kind() == Kind::Pointer) {
      if (item.is_nil()) return Error("index of nil pointer");
      item = TValue(item.pointee());
    }
    switch (item.kind()) {
      case Kind::List:
      case Kind::String: {
        Result<int64_t> x = IndexArg(args[k], item.len());
        if (!x.ok()) return x.error();
        auto i = static_cast<size_t>(*x);
        // IndexArg accepts an index equal to the length, which has no element behind it, so this
        // check has to come before the access below.
        if (i >= item.len())
          return Error(item.kind() == Kind::String ? "reflect: string index out of range" : "reflect: slice index out of range");
        // Indexing a string gives a byte, not a character: index 1 of "abc" is the Uint 98.
        item = item.kind() == Kind::String ? TValue::Uint(static_cast<unsigned char>(item.as_string()[i]), IntType::Uint8)
                                           : item.at(i);
        break;
      }
      case Kind::Map: {
        TValue key = Indirect(args[k]);
        if (!key.valid()) return Error("value is nil; should be of type string");
        if (key.kind() != Kind::String) return Error(fmt::format("value has type {}; should be string", key.TypeName()));
        auto v = item.find(key.as_string());
        // A missing key is no error; the result is the zero value of the element type, and further
        // indexes are applied to that.
        item = v ? *v : ZeroOf(item.elem_type());
        break;
      }
      default: return Error(fmt::format("can't index item of type {}", item.TypeName()));
    }
  }
  return item;
}

// Cuts item[from:to] out of a string or list. Omitted bounds default to the whole item, so
// "abcdef" with 1 and 3 gives "bc", and with 2 alone gives "cdef". String bounds count bytes.
Result<TValue> Slice(Args args) {
  TValue item = Indirect(args[0]);
  if (!item.valid()) return Error("slice of untyped nil");
  size_t n = args.size() - 1;
  if (n > 3) return Error(fmt::format("too many slice indexes: {}", n));
  if (item.kind() == Kind::String && n == 3) return Error("cannot 3-index slice a string");
  if (item.kind() != Kind::String && item.kind() != Kind::List)
    return Error(fmt::format("can't slice item of type {}", item.TypeName()));
  size_t cap = item.len();
  int64_t idx[3] = {0, static_cast<int64_t>(item.len()), static_cast<int64_t>(item.len())};
  for (size_t i = 0; i < n; i++) {
    Result<int64_t> x = IndexArg(args[i + 1], cap);
    if (!x.ok()) return x.error();
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return Error(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  // The third index is only checked against the second and the length; it has no effect on the
  // elements returned.
  if (n == 3 && idx[1] > idx[2]) return Error(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
  auto from = static_cast<size_t>(idx[0]), to = static_cast<size_t>(idx[1]);
  if (item.kind() == Kind::String) return TValue::String(item.as_string().substr(from, to - from));
  // The result is a new list filled element by element. It keeps the element type of the source,
  // so an empty slice still has its type.
  TList out;
  for (size_t i = from; i < to; i++) out.push_back(item.at(i));
  return TValue::List(std::move(out), item.elem_type());
}

// Follows one pointer before measuring. A nil pointer is an error, whereas an untyped nil has
// become no value through Indirect and gets the message of the Invalid case.
Result<TValue> Len(Args args) {
  TValue item = Indirect(args[0]);
  if (item.kind() == Kind::Pointer) {
    if (item.is_nil()) return Error("len of nil pointer");
    item = TValue(item.pointee());
  }
  switch (item.kind()) {
    case Kind::String:
    case Kind::List:
    case Kind::Map: return TValue::Int(static_cast<int64_t>(item.len()));
    case Kind::Invalid: return Error("reflect: call of reflect.Value.Type on zero Value");
    default: return Error(fmt::format("len of type {}", item.TypeName()));
  }
}

// Builds the name table. The parameter kinds given here are what the bodies rely on when they read
// a[0] or a[1] without a check, so a body and its parameter list must change together.
FuncMap MakeBuiltins() {
  using P = Param;
  FuncMap m;
  auto add = [&](const char* name, std::vector<Param> params, bool variadic, Func f) {
    // emplace leaves an existing entry alone, so if a name were added twice the first would stay.
    m.emplace(name, Function{std::move(params), variadic, std::move(f)});
  };
  // and/or are evaluated lazily by the executor; these bodies are never called.
  add("and", {P::Value, P::Value}, true, [](Args a) -> Result<TValue> { return a[0]; });
  add("or", {P::Value, P::Value}, true, [](Args a) -> Result<TValue> { return a[0]; });
  // What the escaper turns {{html a b}} into: the arguments' text.
  add("_eval_args_", {P::Any}, true, [](Args a) -> Result<TValue> { return TValue::String(EvalArgs(a)); });
  add("not", {P::Value}, false, [](Args a) -> Result<TValue> { return TValue::Bool(!IsTrue(a[0])); });
  add("len", {P::Value}, false, Len);
  add("index", {P::Value, P::Value}, true, Index);
  add("slice", {P::Value, P::Value}, true, Slice);
  add("print", {P::Any}, true, [](Args a) -> Result<TValue> { return TValue::String(Sprint(a)); });
  add("println", {P::Any}, true, [](Args a) -> Result<TValue> { return TValue::String(Sprintln(a)); });
  add("printf", {P::String, P::Any}, true,
      [](Args a) -> Result<TValue> { return TValue::String(Sprintf(a[0].as_string(), a.subspan(1))); });
  add("html", {P::Any}, true, [](Args a) -> Result<TValue> { return TValue::String(HTMLEscapeString(BuiltinArgs(a))); });
  add("js", {P::Any}, true, [](Args a) -> Result<TValue> { return TValue::String(JSEscapeString(BuiltinArgs(a))); });
  add("urlquery", {P::Any}, true, [](Args a) -> Result<TValue> { return TValue::String(QueryEscape(BuiltinArgs(a))); });
  // There is no value that this can call: each path returns an error, which tells nil apart from a
  // value of some other type.
  add("call", {P::Value, P::Value}, true, [](Args a) -> Result<TValue> {
    TValue f = Indirect(a[0]);
    if (!f.valid()) return Error("call of nil");
    return Error(fmt::format("non-function of type {}", f.TypeName()));
  });
  // Variadic, unlike the other comparisons, so Eq checks the argument count itself.
  add("eq", {P::Value, P::Value}, true, Eq);
  add("ne", {P::Value, P::Value}, false, [](Args a) -> Result<TValue> {
    Result<bool> r = Equal(a[0], a[1]);
    if (!r.ok()) return r.error();
    return TValue::Bool(!*r);
  });
  add("lt", {P::Value, P::Value}, false, [](Args a) { return FromBool(Less(a[0], a[1])); });
  add("le", {P::Value, P::Value}, false, Le);
  // Computed as the negation of Le, with errors passed on before the result is read as a Bool.
  add("gt", {P::Value, P::Value}, false, [](Args a) -> Result<TValue> {
    Result<TValue> le = Le(a);
    if (!le.ok()) return le;
    return TValue::Bool(!le->as_bool());
  });
  add("ge", {P::Value, P::Value}, false, [](Args a) -> Result<TValue> {
    Result<bool> lt = Less(a[0], a[1]);
    if (!lt.ok()) return lt.error();
    return TValue::Bool(!*lt);
  });
  return m;
}

}  // namespace

// The table is built on the first call and then shared; initialization of a function-local static
// runs once even when several threads arrive together. Callers get a reference that stays valid
// until program exit.
const FuncMap& Builtins() {
  static const FuncMap m = MakeBuiltins();
  return m;
}

// A nil argument becomes the text operand "<no value>".
std::string BuiltinArgs(std::span<const TValue> args) {
  // A lone string is returned as it is, without a trip through Sprint.
  if (args.size() == 1 && args[0].kind() == Kind::String) return args[0].as_string();
  std::vector<TValue> vals;
  vals.reserve(args.size());
  for (const auto& a : args) {
    if (a.kind() == Kind::Pointer && !a.is_nil()) vals.push_back(a.pointee());
    else if (!a.valid() || a.kind() == Kind::Nil) vals.push_back(TValue::String("<no value>"));
    else vals.push_back(a);
  }
  return Sprint(vals);
}

// Differs from BuiltinArgs only in nil handling: a missing value becomes Nil and a Nil stays one,
// and Sprint decides how it reads, where BuiltinArgs substitutes its own text.
std::string EvalArgs(std::span<const TValue> args) {
  if (args.size() == 1 && args[0].kind() == Kind::String) return args[0].as_string();
  std::vector<TValue> vals;
  vals.reserve(args.size());
  for (const auto& a : args) {
    if (a.kind() == Kind::Pointer && !a.is_nil()) vals.push_back(a.pointee());
    else if (!a.valid()) vals.push_back(TValue::Nil());
    else vals.push_back(a);
  }
  return Sprint(vals);
}

// Replaces both kinds of quote as well as the markup characters, so the result can also stand
// inside a quoted attribute value. Other bytes, multi-byte UTF-8 included, are copied unchanged.
std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // NUL becomes the three UTF-8 bytes of U+FFFD, the replacement character.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes text for use inside a JavaScript string literal. ASCII is handled byte by byte;
// everything else is decoded a character at a time, because whether it needs an escape depends on
// the whole character.
std::string JSEscapeString(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    uint32_t r;
    size_t w = utf8::DecodeRune(s.substr(i), r);
    // An error rune of width 1 marks a byte that is not valid UTF-8, and it is escaped. A genuine
    // U+FFFD in the input takes three bytes, so the width tells the two apart.
    if (utf8::IsPrint(r) && !(r == utf8::kRuneError && w == 1)) out.append(s.substr(i, w));
    else out += fmt::format("\\u{:04X}", r);
    i += w;
  }
  return out;
}

// Works on bytes, so a multi-byte character gives several escapes: "a é" becomes "a+%C3%A9". A
// literal plus sign is escaped as %2B, which keeps it distinct from an encoded space.
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The cast is needed because a plain char may be signed; a negative value would index
      // outside kHex.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace service::tmpl
