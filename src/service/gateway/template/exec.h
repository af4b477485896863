#pragma once
// Executes a parsed (and, in HTML mode, escaped) tree set with a dot value.
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/gateway/template/func.h"
#include "service/gateway/template/parse.h"

namespace service::tmpl {

// The built-in functions (and, or, not, len, index, slice, print, printf,
// println, html, js, urlquery, call, eq, ne, lt, le, gt, ge).
const FuncMap& Builtins();

// Runs template `name` of the set; the output is complete or absent.
Result<std::string> Execute(const TreeSet& set, std::string_view name, const FuncMap& funcs, const TValue& dot);

// Go's text/template escapers, also used by the built-ins.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);
// The text form of function arguments as html, js and urlquery take them.
std::string EvalArgs(std::span<const TValue> args);
// The same for the built-ins html, js and urlquery themselves (also where
// the escaper runs them in its place): a nil argument prints "<no value>".
std::string BuiltinArgs(std::span<const TValue> args);

}  // namespace service::tmpl
