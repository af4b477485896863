#pragma once
// Template functions: how a library function is declared, and the helpers a
// function needs to behave like the engine (truth, printing, formatting).
//
// Arity and argument types. A Function declares its parameters the way a Go
// function signature does: one Param per parameter, and `variadic` when the
// last one repeats (Go's ...T; zero or more). Before calling, the engine
//   - checks the count: exactly params.size(), or at least params.size()-1
//     when variadic; otherwise the execution error
//     "wrong number of args for NAME: want N got M" ("want at least N" when variadic);
//   - checks each argument against its Param as Go assigns it:
//       Any      anything (a constant becomes bool, string, int or float64; nil allowed)
//       String   a string          Bool     a bool
//       Int      a Go int          Int64    an int64       Uint32  a uint32
//       Float64  a float64         Time     a time.Time
//       List     a []interface {}  Map      a map[string]interface {}
//       Record   any record
//       Value    anything, as the built-ins take it: a nil constant is refused
//                ("cannot assign nil to reflect.Value"), no value passes as is
//     Constants are converted (an integer constant fits Int, Int64, Uint32;
//     a float constant fits Float64); anything else that does not fit is an
//     execution error ("wrong type for value; expected string; got int").
// So a Func receives arguments already checked against its declaration and
// never sees the wrong count. A Func reports a failure by returning an Error;
// the engine wraps it as "error calling NAME: TEXT". A Func must not throw.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/gateway/template/value.h"

namespace service::tmpl {

enum class Param : uint8_t { Any, String, Bool, Int, Int64, Uint32, Float64, Time, List, Map, Record, Value };

using Func = std::function<service::Result<TValue>(std::span<const TValue> args)>;

struct Function {
  std::vector<Param> params;
  bool variadic = false;
  Func call;
};

// Function name -> function, given to a template when it is parsed; a call of
// a name that is neither here nor a built-in fails the parse with
// `function "x" not defined`. Entries here replace built-ins of the same name.
using FuncMap = std::map<std::string, Function, std::less<>>;

// Go template truth: false, 0, nil, no value, and empty strings, lists and
// maps are false; everything else (records, times) is true.
bool IsTrue(const TValue& v);

// Go's fmt.Sprint / Sprintln / Sprintf over the values (default formats,
// verbs, flags, width, precision; bad verbs print as "%!v(...)" as in Go).
std::string Sprint(std::span<const TValue> args);
std::string Sprintln(std::span<const TValue> args);
std::string Sprintf(std::string_view format, std::span<const TValue> args);
// fmt.Sprint of one value: its default text form ("21.5", "1e+06", "[a b]", "map[a:1]").
std::string ToText(const TValue& v);
// strconv.FormatFloat(d, 'g', -1, 64): the %v form of a float64.
std::string FormatFloat(double d);

// Go's encoding/json form of a value (what toJson writes): compact, "<" ">"
// "&" U+2028 U+2029 escaped, map keys in order, records by their JSON keys,
// times in RFC 3339 with nanoseconds. NaN and infinities cannot be encoded:
// the result is then an Error ("json: unsupported value: NaN").
Result<std::string> ToJson(const TValue& v);
// The indented form (prefix "", the given indent), as json.MarshalIndent.
Result<std::string> ToJsonIndent(const TValue& v, std::string_view indent = "  ");

// Go's reflect.DeepEqual over template values.
bool DeepEqual(const TValue& a, const TValue& b);

}  // namespace service::tmpl
