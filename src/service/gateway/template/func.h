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
//       Duration a time.Duration (an integer constant converts)
//       Self     a value of the method's `self_type` (methods only)
//       Value    anything, as the built-ins take it: a nil constant is refused
//                ("cannot assign nil to reflect.Value"), no value passes as is
//     Constants are converted (an integer constant fits Int, Int64, Uint32;
//     a float constant fits Float64); anything else that does not fit is an
//     execution error ("wrong type for value; expected string; got int").
// So a Func receives arguments already checked against its declaration and
// never sees the wrong count. A Func reports a failure by returning an Error;
// the engine wraps it as "error calling NAME: TEXT". A Func should not throw;
// what one throws anyway (an allocation failure) becomes its error the same
// way. A Func whose work grows with its arguments checks the render budget
// (budget.h) before it builds anything large.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/gateway/template/value.h"

namespace service::tmpl {

enum class Param : uint8_t { Any, String, Bool, Int, Int64, Uint32, Float64, Time, List, Map, Record, Value, Duration, Self };

using Func = std::function<service::Result<TValue>(std::span<const TValue> args)>;

struct Function {
  std::vector<Param> params;
  bool variadic = false;
  Func call;
};

// A method of a value's type as a template calls it: {{.T.Name arg ...}}.
// Arguments are checked like a Function's. A method with more than one
// result cannot be called from a template (`results` > 1 makes the call an
// execution error, as in Go).
struct Method {
  std::vector<Param> params;
  std::function<service::Result<TValue>(const TValue& receiver, std::span<const TValue> args)> call;
  int results = 1;
  std::string_view self_type = {};  // the type name a Param::Self argument must have
};

// The method `name` of the receiver's type (times, months, weekdays,
// durations, records with methods); nullptr when there is none.
const Method* FindMethod(const TValue& receiver, std::string_view name);

// The text of the value's String method, for the types that have one and
// print through it (with %v, %s, %q, %x, %X and in default formats): months,
// weekdays, durations and records with a text (also through a pointer).
// Times are not included: they have their own default form.
std::optional<std::string> StringerText(const TValue& v);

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
