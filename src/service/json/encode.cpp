// The compact and indented JSON writers. The output is byte-for-byte what the
// platform's other services write, so endpoints see one format everywhere.
#include <array>
#include <charconv>
#include <cmath>

#include "service/json/float_text.h"
#include "service/json/json.h"
#include "service/json/utf8.h"

namespace service::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void AppendIndentedValue(std::string& out, const Value& v, std::string_view indent,
                         int depth);

void NewLine(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

void AppendIndentedMap(std::string& out, const ValueMap& m, std::string_view indent,
                       int depth) {
  if (m.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ',';
    first = false;
    NewLine(out, indent, depth + 1);
    AppendString(out, key);
    out += ": ";
    AppendIndentedValue(out, value, indent, depth + 1);
  }
  NewLine(out, indent, depth);
  out += '}';
}

void AppendIndentedValue(std::string& out, const Value& v, std::string_view indent,
                         int depth) {
  switch (v.kind()) {
    case Value::Kind::List: {
      const auto& list = v.as_list();
      if (list.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        NewLine(out, indent, depth + 1);
        AppendIndentedValue(out, list[i], indent, depth + 1);
      }
      NewLine(out, indent, depth);
      out += ']';
      return;
    }
    case Value::Kind::Map:
      AppendIndentedMap(out, v.as_map(), indent, depth);
      return;
    default:
      AppendValue(out, v);
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c);  // other controls and < > &
      }
      start = ++i;
      continue;
    }
    const std::size_t n = utf8::ValidSequenceLength(s, i);
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some script parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s, start, i - start);
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i += n;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no form for NaN or infinity; decoded input never holds them.
    out += "null";
    return;
  }
  const double magnitude = std::fabs(d);
  char buf[64];
  // Fast path: below 2^53 the shortest form that to_chars picks, when it is
  // not in exponent form, is exactly the plain decimal wanted. (Above, its
  // fixed form would be the exact expansion, not the shortest digits.)
  if (magnitude < 9007199254740992.0 && (magnitude >= 1e-6 || d == 0)) {
    auto fast = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(fast.ptr - buf));
    if (text.find('e') == std::string_view::npos) {
      out.append(text);
      return;
    }
  }
  // The shortest digits that read back to d.
  const ShortestDigits digits = ShortestScientific(d, buf);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Two digits at least for positive exponents (1e+21); negative ones
    // are written as they are (1e-7).
    AppendExponentForm(out, digits, digits.exp10 > 0 ? 2 : 1);
    return;
  }
  // Plain decimal from the same digits: 2^64 is 18446744073709552000, not
  // its exact expansion.
  AppendPlainDecimal(out, digits);
}

void AppendMap(std::string& out, const SharedMap& m) {
  if (!m) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : *m) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    AppendValue(out, value);
  }
  out += '}';
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Number: AppendNumber(out, v.as_number()); return;
    case Value::Kind::String: AppendString(out, v.as_string()); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: AppendMap(out, v.shared_map()); return;
  }
}

std::string Encode(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string EncodeIndent(const Value& v, std::string_view indent) {
  std::string out;
  AppendIndentedValue(out, v, indent, 0);
  return out;
}

}  // namespace service::json
