#pragma once
// The shortest digits that read a double back exactly, and their plain
// decimal form: the common ground of the JSON number form and Go's %v form,
// which differ only in where they switch to exponent notation.
#include <string>
#include <string_view>

namespace service::json {

struct ShortestDigits {
  std::string_view mantissa;  // "-d.ddd" (sign and point as to_chars writes them)
  int exp10 = 0;              // decimal exponent of the first digit
};

// Fills buf (64 bytes are enough for any double) and returns views into it.
ShortestDigits ShortestScientific(double d, char (&buf)[64]);

// Appends the digits without exponent: 1.5e3 -> 1500, 2.5e-3 -> 0.0025.
void AppendPlainDecimal(std::string& out, ShortestDigits digits);

// Appends mantissa + "e" + sign + exponent, with at least min_width exponent digits.
void AppendExponentForm(std::string& out, ShortestDigits digits, int min_width);

// Go's %v form of a float64 (strconv's 'g' with the shortest digits):
// 21.5, 123456, 1e+06, 1e-05, -0, NaN, +Inf.
void AppendGoFloat(std::string& out, double d);

}  // namespace service::json
