#pragma once
// How snakecase and kebabcase see a character: what starts, continues,
// separates or stands beside a word.
//
//   if (ClassifyForCase(U'+') == CaseClass::Symbol) ...  // "a+b" -> "a_+_b"
#include <cstdint>

namespace service::tmpl::funcs::text {

enum class CaseClass : uint8_t {
  Symbol,     // a word of its own: math, currency and other symbols, marks, controls, CJK ideographs
  Connector,  // white space, "_" and "-": become the connector
  Punct,      // other punctuation: kept in place, never separated from its neighbours
  Number,     // digits and other numbers
  Letter,     // upper or lower case as the case tables say
  Caseless,   // title-case letters, continuing a word like lower-case ones
};

CaseClass ClassifyForCase(char32_t r);

}  // namespace service::tmpl::funcs::text
