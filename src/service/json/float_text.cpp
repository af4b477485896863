/*
 * Turns a double into its shortest round-trip digits and lays them out as text. ShortestScientific
 * splits the number into mantissa and decimal exponent, and the plain and exponent writers both
 * work from that split. AppendGoFloat chooses between them after dealing with NaN and the
 * infinities, which have no exponent to split off.
 */
#include "service/json/float_text.h"

#include <charconv>
#include <cmath>

namespace service::json {

ShortestDigits ShortestScientific(double d, char (&buf)[64]) {
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  ShortestDigits out;
  // A view into buf, so the caller's buffer must outlive the returned digits.
  out.mantissa = sci.substr(0, e);
  std::string_view exponent_text = sci.substr(e + 1);
  // from_chars rejects a leading plus: with it left in, 1.5e+03 would keep exp10 at 0.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), out.exp10);
  return out;
}

void AppendPlainDecimal(std::string& out, ShortestDigits digits) {
  std::string_view mantissa = digits.mantissa;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string plain;
  for (char c : mantissa) {
    if (c != '.') plain += c;
  }
  // 1500 comes in as 1.5e+03: plain is "15" and point 4, so two zeros follow. 21.5 has point 2,
  // which splits "215" after two digits. 0.0025 has point -2, which puts two zeros between "0."
  // and "25".
  const int point = digits.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += plain;
  } else if (static_cast<std::size_t>(point) >= plain.size()) {
    out += plain;
    out.append(static_cast<std::size_t>(point) - plain.size(), '0');
  } else {
    out.append(plain, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(plain, static_cast<std::size_t>(point));
  }
}

void AppendExponentForm(std::string& out, ShortestDigits digits, int min_width) {
  out.append(digits.mantissa);
  out += 'e';
  out += digits.exp10 < 0 ? '-' : '+';
  const std::string a = std::to_string(digits.exp10 < 0 ? -digits.exp10 : digits.exp10);
  if (static_cast<int>(a.size()) < min_width) out.append(static_cast<std::size_t>(min_width) - a.size(), '0');
  out += a;
}

void AppendGoFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  const ShortestDigits digits = ShortestScientific(d, buf);
  // The exponent form from 1e+06 on and below 1e-04.
  if (d != 0 && (digits.exp10 < -4 || digits.exp10 >= 6)) {
    AppendExponentForm(out, digits, 2);
    return;
  }
  AppendPlainDecimal(out, digits);
}

}  // namespace service::json
