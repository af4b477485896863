#pragma once
// Shared helpers of the function library: Go-style conversions of template
// values (as the library's conversion helpers do them), value builders and
// the registration shorthand.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/gateway/template/func.h"
#include "service/gateway/template/value.h"

namespace service::tmpl::funcs {

using Args = std::span<const TValue>;
using service::Error;
using service::Result;

// Registers one function; the parameter list mirrors the function's signature.
void Add(FuncMap& m, std::string name, std::vector<Param> params, bool variadic, Func fn);

// The value's text form: a string as is, anything else as fmt's %v prints it.
std::string Strval(const TValue& v);
// Integer conversion: numbers (floats truncated), booleans as 0/1, decimal
// text; anything else, and text that is no number, gives 0.
int64_t ToInt64(const TValue& v);
// Floating-point conversion with the same rules; text is read as a float.
double ToFloat64(const TValue& v);
// Go's notion of an empty value as the library uses it: no value, nil,
// false, zero, and empty strings, lists and maps. Records and times are not empty.
bool IsEmpty(const TValue& v);

// The elements of a list value; nullopt for anything else.
std::optional<TList> ListItems(const TValue& v);

TValue StringList(const std::vector<std::string>& items);
TValue AnyList(TList items);
TValue IntList(const std::vector<int64_t>& items);
TValue StringMap(const std::vector<std::pair<std::string, std::string>>& entries);

// A copy that shares no list or map with `v`: every list and map in it is
// new storage of the template (maps and lists from the data become ones the
// template may change).
TValue DeepCopy(const TValue& v);
// True when `target` (a map's or list's storage) is reachable from `v`
// through the lists and maps built by the template: storing `v` into target
// would make the map contain itself.
bool Reaches(const TValue& v, const void* target);

// Parses a Go-syntax signed decimal integer ("-12", "+3"); nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view s);
// Parses text the way strconv.ParseFloat does; nullopt when it is no number.
std::optional<double> ParseFloat(std::string_view s);

}  // namespace service::tmpl::funcs
