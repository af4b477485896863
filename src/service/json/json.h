#pragma once
// The project's JSON encoding: compact, "<" ">" "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, map keys in byte order,
// doubles in the shortest form that reads back the same (exponent form below
// 1e-6 and from 1e21 on). Parsing turns any JSON text into a Value (every
// number a double).
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/base/value.h"

namespace service::json {

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends a double in the shortest round-trip form (25 -> 25, 1e21 -> 1e+21).
void AppendNumber(std::string& out, double d);
void AppendValue(std::string& out, const Value& v);
// A map that may be absent: nullptr encodes as null.
void AppendMap(std::string& out, const SharedMap& m);

std::string Encode(const Value& v);
// Indented form (two-space or the given indent), as for ?pretty replies.
std::string EncodeIndent(const Value& v, std::string_view indent = "  ");

// Parses one JSON document (trailing white space allowed).
Result<Value> Parse(std::string_view text);

}  // namespace service::json
