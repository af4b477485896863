// Go's fmt formatting of template values: default formats, verbs, flags,
// width and precision, and the "%!verb(type=value)" forms of misuse.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/func.h"
#include "service/gateway/template/utf8.h"
#include "service/json/float_text.h"

namespace service::tmpl {
namespace {

// Turns template values into text the way Go's fmt does. Sprint, Sprintln, Sprintf and ToText each
// start a fresh Printer and hand back its `out` buffer. Printf parses one directive at a time into
// a Spec and passes the argument with its verb to PrintValue, which chooses a formatter by kind
// and calls itself for the parts of lists, maps, records and times. Numbers and strings get their
// width in Pad. PrintValue and Printf ask Stop before they go on, so a result that passed a limit
// comes back cut short, with `stopped` set.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0 for the precision: "%.0f" of 3.7 prints "4", while
  // "%f" falls back to six decimals.
  int width = -1, prec = -1;
  // %+v and %#v
  bool plus_v = false, sharp_v = false;
};

// The width counts runes, not bytes, so "é" in a width of 3 gets two fill characters. Text that
// already fills the width is never cut.
void Pad(std::string& out, std::string_view body, const Spec& s, bool numeric = false) {
  int n = static_cast<int>(utf8::RuneCount(body));
  if (s.width < 0 || n >= s.width) {
    out += body;
    return;
  }
  size_t pad = static_cast<size_t>(s.width - n);
  if (s.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (s.zero && numeric) {
    // Zero padding goes after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With width 6, "-2.5" lacks two characters and becomes "-002.5"; zeros put before the sign
    // would give "00-2.5".
    out += body.substr(0, sign);
    out.append(pad, '0');
    out += body.substr(sign);
  } else {
    // The zero flag also fills text that is not numeric: "ab" in a width of 5 becomes "000ab".
    // Callers that must not get this clear `zero` in their copy of the Spec first.
    out.append(pad, s.zero && !s.minus ? '0' : ' ');
    out += body;
  }
}

// Go's shortest %g (and %v) form; %G writes the exponent's letter in capitals.
std::string ShortestG(double d, bool upper = false) {
  std::string out;
  json::AppendGoFloat(out, d);
  if (upper) {
    if (auto e = out.find('e'); e != std::string::npos) out[e] = 'E';
  }
  return out;
}

// NaN and infinities are answered first because C's printf spells them differently from Go. The
// rest builds a C format such as "%.*f" or "%#.*e" and passes the precision as an argument.
std::string CFormat(char verb, int prec, double d, bool sharp) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char fmtbuf[16];
  snprintf(fmtbuf, sizeof fmtbuf, "%%%s.*%c", sharp ? "#" : "", verb);
  char buf[512];
  int n = snprintf(buf, sizeof buf, fmtbuf, prec, d);
  if (n < 0) return {};
  // snprintf returns the full length even when the buffer was too small. "%.300f" of 1e308 needs
  // 610 characters, so the second call prints it again into a string of the right size.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // One byte more than the text, for the terminating zero that snprintf writes; the resize below
  // drops it.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), fmtbuf, prec, d);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string QuoteRune(uint32_t r) {
  std::string out = "'";
  if (r == '\'') out += "\\'";
  else if (r == '\\') out += "\\\\";
  else utf8::AppendQuotedRune(out, r, '\'');
  out += '\'';
  return out;
}

class Printer {
 public:
  std::string out;
  // Set once the text passed the limit of what one function builds or the
  // render's budget is spent: nothing more is printed (values that share
  // their lists and maps can print far larger than they are).
  bool stopped = false;
  // Counts the calls of Stop that got past the size check, so that the budget is charged one step
  // per kElementsPerStep of them and not for each value.
  size_t visited = 0;

  // The flag is sticky: after the first stop, neither the size nor the budget is looked at again,
  // so the limit is reported once per Printer.
  bool Stop() {
    if (stopped) return true;
    if (budget::TooManyBytes(out.size())) {
      budget::Exceed(budget::BytesError(out.size()).text());
      stopped = true;
    } else if (++visited % kElementsPerStep == 0 && !budget::Charge(1)) {
      stopped = true;
    }
    return stopped;
  }

  void PrintValue(const TValue& v, char verb, const Spec& s, int depth);
  void Printf(std::string_view format, std::span<const TValue> args);

 private:
  // The value is printed with 'v' and an empty Spec, so the flags and width of the refused
  // directive do not apply to it. Every kind accepts 'v', which is why this cannot lead back here
  // without end. A "%d" of the string "hi" gives "%!d(string=hi)".
  void BadVerb(const TValue& v, char verb) {
    out += "%!";
    out += verb;
    out += '(';
    if (!v.valid() || v.kind() == Kind::Nil) {
      out += "<nil>";
    } else {
      out += v.TypeName();
      out += '=';
      Spec s;
      PrintValue(v, 'v', s, 0);
    }
    out += ')';
  }
  void FmtInt(const TValue& v, bool is_signed, uint64_t mag, bool neg, char verb, const Spec& s);
  void FmtFloat(double d, char verb, const Spec& s);
  void FmtString(std::string_view str, char verb, const Spec& s);
};

// Takes the number as magnitude and sign, so the smallest int64, whose magnitude 2^63 fits no
// int64, needs no special case. The text is built as sign, prefix and digits; `v` itself serves
// only the message for a bad verb.
void Printer::FmtInt(const TValue& v, bool, uint64_t mag, bool neg, char verb, const Spec& s) {
  std::string digits;
  int base = 10;
  // %c, %q and %U see the number as a uint64 (two's complement); what is no
  // code point (too large, a surrogate) is U+FFFD for %c and %q.
  const uint64_t bits = neg ? 0 - mag : mag;
  const bool no_rune = bits > 0x10FFFF || (bits >= 0xD800 && bits <= 0xDFFF);
  const uint32_t rune = no_rune ? 0xFFFD : static_cast<uint32_t>(bits);
  switch (verb) {
    case 'v':
    case 'd': base = 10; break;
    case 'b': base = 2; break;
    case 'o':
    case 'O': base = 8; break;
    case 'x':
    case 'X': base = 16; break;
    case 'c': {
      std::string body;
      utf8::AppendRune(body, rune);
      Pad(out, body, s);
      return;
    }
    case 'q': {
      Pad(out, QuoteRune(rune), s);
      return;
    }
    case 'U': {
      char buf[32];
      // Uses the raw 64 bits and not the replacement rune, so -1 prints as "U+FFFFFFFFFFFFFFFF".
      snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(bits));
      std::string body = buf;
      if (s.sharp && !no_rune && utf8::IsPrint(rune)) {
        body += " '";
        utf8::AppendRune(body, rune);
        body += "'";
      }
      Pad(out, body, s);
      return;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      BadVerb(v, verb);
      return;
    }
    default: BadVerb(v, verb); return;
  }
  const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (mag == 0) digits = "0";
  while (mag) {
    // Digits come out lowest first, so each goes to the front: 10 in base 2 yields 0, 1, 0, 1 and
    // reads "1010". Zero never enters the loop and is set above.
    digits.insert(digits.begin(), set[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  }
  if (s.prec >= 0) {
    // The precision is a minimum count of digits: "%.4d" of 42 gives "0042". Zero with precision 0
    // prints no digits at all.
    if (s.prec == 0 && digits == "0") digits.clear();
    while (static_cast<int>(digits.size()) < s.prec) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (verb == 'O') prefix = "0o";
  if (s.sharp) {
    // For "%#o", 8 becomes "010", while a text that already starts with 0, such as zero itself,
    // gets no second one.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 16) prefix = verb == 'X' ? "0X" : "0x";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : s.plus ? "+" : s.space ? " " : "";
  Spec ps = s;
  // An explicit precision already settles the number of zeros, so the zero flag is dropped and the
  // width is filled with spaces.
  if (s.prec >= 0) ps.zero = false;
  if (ps.zero && !ps.minus && ps.width > 0) {
    int used = static_cast<int>(sign.size() + prefix.size() + digits.size());
    // The zeros go in front of the digits, behind sign and prefix: "%06d" of -42 uses 3
    // characters, gets 3 zeros and reads "-00042". The text then fills the width, and Pad has
    // nothing to add.
    if (used < ps.width) digits.insert(0, static_cast<size_t>(ps.width - used), '0');
  }
  Pad(out, sign + prefix + digits, ps, false);
}

void Printer::FmtFloat(double d, char verb, const Spec& s) {
  std::string body;
  int prec = s.prec;
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      if (prec < 0) {
        body = ShortestG(d, verb == 'G');
        if (s.sharp && body.find_first_of(".eEIN") == std::string::npos) body += ".";
      } else {
        // 'v' is no C conversion and is mapped to 'g'. The precision here counts significant
        // digits, so "%.3v" of 3.14159 gives "3.14".
        body = CFormat(verb == 'v' ? 'g' : verb, prec == 0 ? 1 : prec, d, s.sharp);
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F': body = CFormat(verb, prec < 0 ? 6 : prec, d, s.sharp); break;
    case 'x':
    case 'X': {
      // hexadecimal mantissa and a binary exponent of at least two digits: 0x1.cp+01
      if (!std::isfinite(d)) {
        body = ShortestG(d);
        break;
      }
      char buf[64];
      if (prec >= 0) snprintf(buf, sizeof buf, verb == 'x' ? "%.*a" : "%.*A", prec, d);
      else snprintf(buf, sizeof buf, verb == 'x' ? "%a" : "%A", d);
      body = buf;
      size_t p = body.find_first_of("pP");
      // For "0x1.cp+1" the 'p' is at index 5 and one digit follows the exponent's sign, so a "0"
      // goes in at index 7: "0x1.cp+01".
      if (p != std::string::npos && p + 2 < body.size() + 1 && body.size() - (p + 2) < 2) body.insert(p + 2, "0");
      break;
    }
    default: BadVerb(TValue::Float(d), verb); return;
  }
  // Text without a sign gets one from the plus or space flag: "%+.1f" of 2.5 gives "+2.5".
  // Positive infinity already carries its plus, and the space flag alone turns it into " Inf".
  if (body[0] != '-' && body[0] != '+') {
    if (s.plus) body.insert(0, "+");
    else if (s.space) body.insert(0, " ");
  } else if (body[0] == '+' && !s.plus) {
    // +Inf keeps its sign only with the plus flag
    if (body == "+Inf") body = s.space ? " Inf" : "+Inf";
  }
  bool numeric = std::isfinite(d);
  Spec ps = s;
  // Without this, a zero flag would fill infinities and NaN with zeros; they are filled with
  // spaces instead.
  if (!numeric) ps.zero = false;
  Pad(out, body, ps, numeric);
}

void Printer::FmtString(std::string_view str, char verb, const Spec& s) {
  switch (verb) {
    case 'v':
      if (s.sharp_v) {
        Pad(out, utf8::Quote(str), s);
        return;
      }
      [[fallthrough]];
    case 's': {
      // The precision cuts by runes, so a character of several bytes is never split. It is applied
      // before the padding, so the width counts what is left.
      if (s.prec >= 0) str = utf8::TruncateRunes(str, static_cast<size_t>(s.prec));
      Pad(out, str, s);
      return;
    }
    case 'q': {
      if (s.prec >= 0) str = utf8::TruncateRunes(str, static_cast<size_t>(s.prec));
      // Text between backquotes has no escapes, so a string that holds a backquote or is not valid
      // UTF-8 takes the escaped form below.
      if (s.sharp && str.find('`') == std::string_view::npos && utf8::Valid(str)) {
        Pad(out, "`" + std::string(str) + "`", s);
      } else {
        Pad(out, s.plus ? utf8::QuoteASCII(str) : utf8::Quote(str), s);
      }
      return;
    }
    case 'x':
    case 'X': {
      const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      std::string body;
      size_t n = str.size();
      // Here the precision limits bytes of the input, not runes and not hex digits.
      if (s.prec >= 0 && static_cast<size_t>(s.prec) < n) n = static_cast<size_t>(s.prec);
      for (size_t i = 0; i < n; i++) {
        if (s.space && i > 0) body += ' ';
        // With both flags each byte has its own prefix: "hi" gives "0x68 0x69". With the sharp
        // flag alone there is one for the whole: "0x6869".
        if (s.sharp && (s.space || i == 0)) body += verb == 'X' ? "0X" : "0x";
        // Where char is signed, a byte above 0x7F would be negative and index outside the digit
        // table.
        auto c = static_cast<unsigned char>(str[i]);
        body += set[c >> 4];
        body += set[c & 15];
      }
      Pad(out, body, s);
      return;
    }
    default: BadVerb(TValue::String(std::string(str)), verb);
  }
}

std::string TimeString(const Time& t) {
  // 2006-01-02 15:04:05.999999999 -0700 MST
  int64_t local = t.sec + t.offset;
  // Rounds down also for times before 1970. For local = -1 this gives day -1, and `secs` becomes
  // 86399, that is 23:59:59 of the day before.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  // civil from days (proleptic Gregorian)
  int64_t z = days + 719468;
  // Splits the days into eras of 400 years, 146097 days each. Years start on 1 March here, so a
  // leap day is the last day of its year. Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and
  // doy 306, which the lines below turn into 1 January 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they belong to the next calendar
  // year: in the example, 1969 becomes 1970.
  if (m <= 2) y++;
  char buf[96];
  snprintf(buf, sizeof buf, "%s%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y < 0 ? "-" : "", static_cast<long long>(y < 0 ? -y : y),
           static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
           static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out = buf;
  // The test for zero also keeps the loop below right: it strips zeros until another digit
  // appears, and an all-zero fraction would leave a bare ".". 500000000 ns gives ".5", 1000000 ns
  // gives ".001".
  if (t.nsec) {
    snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  int off = t.offset;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so hours and minutes are split from a positive number: -12600 seconds
  // prints as "-0330".
  off = std::abs(off);
  snprintf(buf, sizeof buf, " %c%02d%02d ", sign, off / 3600, off / 60 % 60);
  out += buf;
  out += t.zone;
  return out;
}

// The order of the checks matters: the limits come first, then "%T", which needs no value, then a
// type's own text, and only then the kind. `depth` is 0 for the argument itself; nil and pointers
// print differently below that level.
void Printer::PrintValue(const TValue& v, char verb, const Spec& s, int depth) {
  if (Stop()) return;
  if (depth > kMaxNesting) {
    out += "<too deep>";
    return;
  }
  if (verb == 'T') {
    FmtString(v.TypeName(), 's', Spec{.width = s.width, .prec = s.prec});
    return;
  }
  if (!s.sharp_v && (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    // "%#v" skips this and shows the underlying value. Nested values pass here too, so they print
    // by their own text inside a list or map.
    if (auto text = StringerText(v)) {
      FmtString(*text, verb, s);
      return;
    }
  }
  switch (v.kind()) {
    case Kind::Invalid:
      if (depth == 0) {
        out += "<invalid reflect.Value>";
        return;
      }
      [[fallthrough]];
    case Kind::Nil:
      // A nil inside a list, map or record is "<nil>" under these verbs, while a nil argument with
      // a verb other than 'v' is reported, as in "%!d(<nil>)".
      if (verb == 'v' || depth > 0) Pad(out, "<nil>", s);
      else BadVerb(v, verb);
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') Pad(out, v.as_bool() ? "true" : "false", s);
      else BadVerb(v, verb);
      return;
    case Kind::Int: {
      int64_t i = v.as_int();
      // Negating after the cast is defined for the smallest int64 as well; negating the signed
      // value would overflow.
      uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      FmtInt(v, true, mag, i < 0, verb, s);
      return;
    }
    case Kind::Uint:
      // "%#v" shows unsigned numbers in hexadecimal, so 255 is "0xff", while signed ones stay
      // decimal.
      if (s.sharp_v && verb == 'v') {
        Spec h = s;
        h.sharp = true;
        FmtInt(v, false, v.as_uint(), false, 'x', h);
        return;
      }
      FmtInt(v, false, v.as_uint(), false, verb, s);
      return;
    case Kind::Float: FmtFloat(v.as_float(), verb, s); return;
    case Kind::String: FmtString(v.as_string(), verb, s); return;
    case Kind::Time:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtString(TimeString(v.as_time()), verb, s);
      } else if (verb != 'p') {
        // Other verbs print the struct behind a time, {wall ext loc}: with
        // no monotonic reading, wall holds the nanoseconds and ext the
        // seconds since January 1 of year 1; loc is nil for UTC and an
        // address otherwise (the same stand-in as other pointers).
        const Time& t = v.as_time();
        constexpr int64_t kUnixToYear1 = 62135596800;
        // Stays at the largest int64 where the sum would overflow.
        const int64_t ext = t.sec > INT64_MAX - kUnixToYear1 ? INT64_MAX : t.sec + kUnixToYear1;
        const bool utc = t.offset == 0 && t.zone == "UTC";
        out += '{';
        // Each part goes through the caller's verb and Spec, so a width applies to each number.
        // "%d" of 1970-01-01 00:00:00 UTC gives "{0 62135596800 0}".
        PrintValue(TValue::Uint(static_cast<uint64_t>(t.nsec), IntType::Uint64), verb, s, depth + 1);
        out += ' ';
        PrintValue(TValue::Int64(ext), verb, s, depth + 1);
        out += ' ';
        if (verb == 'd' || verb == 'b' || verb == 'o') {
          FmtInt(v, false, utc ? 0 : 0xc000010000, false, verb, s);
        } else {
          out += "%!";
          out += verb;
          out += utc ? "(*time.Location=<nil>)" : "(*time.Location=0xc000010000)";
        }
        out += '}';
      } else {
        BadVerb(v, verb);
      }
      return;
    case Kind::List: {
      if (s.sharp_v) {
        out += v.TypeName();
        // Only the "%#v" form asks whether the list is nil and writes "(nil)" after the type.
        if (v.is_nil()) {
          out += "(nil)";
          return;
        }
        out += '{';
        for (size_t i = 0; i < v.len(); i++) {
          if (i) out += ", ";
          PrintValue(v.at(i), verb, s, depth + 1);
        }
        out += '}';
        return;
      }
      // A []byte prints as text with %s; ours never holds bytes.
      out += '[';
      for (size_t i = 0; i < v.len(); i++) {
        if (i) out += ' ';
        PrintValue(v.at(i), verb, s, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      if (s.sharp_v) {
        out += v.TypeName();
        if (v.is_nil()) {
          out += "(nil)";
          return;
        }
        out += '{';
      } else {
        out += "map[";
      }
      bool first = true;
      v.for_each_entry([&](const std::string& k, const TValue& e) {
        if (!first) out += s.sharp_v ? ", " : " ";
        first = false;
        // The key is wrapped as a value so that the verb applies to it as well: "%q" gives
        // map["a":"b"], and "%d" marks the key as "%!d(string=a)".
        PrintValue(TValue::String(k), verb, s, depth + 1);
        out += ':';
        PrintValue(e, verb, s, depth + 1);
        return true;
      });
      out += s.sharp_v ? '}' : ']';
      return;
    }
    case Kind::Record: {
      const Record& r = v.as_record();
      if (s.sharp_v) out += r.type_name;
      out += '{';
      bool first = true;
      for (const auto& [name, fv] : r.fields) {
        if (!first) out += s.sharp_v ? ", " : " ";
        first = false;
        if (s.plus_v || s.sharp_v) {
          out += name;
          out += ':';
        }
        PrintValue(fv, verb, s, depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::Pointer: {
      if (v.is_nil()) {
        Pad(out, "<nil>", s);
        return;
      }
      const TValue& p = v.pointee();
      // A pointer is followed only at depth 0 and only to a list, map or record. Deeper ones print
      // the fixed address below, so a chain or loop of pointers is not walked.
      if (depth == 0 && (p.kind() == Kind::List || p.kind() == Kind::Map || p.kind() == Kind::Record)) {
        out += '&';
        PrintValue(p, verb, s, depth + 1);
        return;
      }
      // Nested pointers print as an address in Go; there is no stable one here.
      out += "0xc000010000";
      return;
    }
  }
}

// Reads each directive in the order flags, [n], width, precision, verb, with a further [n] allowed
// before and after the precision. `i` is the position in the format and `argi` the next argument;
// both are moved by the helpers below, so the order of their calls is the grammar.
void Printer::Printf(std::string_view f, std::span<const TValue> args) {
  size_t argi = 0;
  size_t i = 0;
  bool reordered = false;
  auto parse_num = [&](int& n) {
    bool any = false;
    n = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // Further digits are consumed but no longer added once n reaches 1000000. It thus stays
      // below 10000000 and cannot overflow an int.
      if (n < 1000000) n = n * 10 + (f[i] - '0');
      i++;
      any = true;
    }
    return any;
  };
  // An explicit argument index [n]; returns false on a bad one.
  auto arg_index = [&]() -> bool {
    if (i >= f.size() || f[i] != '[') return true;
    reordered = true;
    size_t close = f.find(']', i);
    if (close == std::string_view::npos) return false;
    int n = 0;
    auto r = std::from_chars(f.data() + i + 1, f.data() + close, n);
    // The number must reach up to the ']' and count from 1. An empty "[]" or a number too large
    // for an int leaves n at 0 and fails here too. The position still moves past the ']', so the
    // verb is found for the message.
    if (r.ptr != f.data() + close || n < 1 || static_cast<size_t>(n) > args.size()) {
      i = close + 1;
      return false;
    }
    // Later directives go on from here: "%[2]d %d" with 10, 20, 30 prints "20 30".
    argi = static_cast<size_t>(n - 1);
    i = close + 1;
    return true;
  };
  while (i < f.size()) {
    if (Stop()) return;
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    Spec s;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '#') s.sharp = true;
      else if (c == '0') s.zero = !s.minus;
      else if (c == '+') s.plus = true;
      else if (c == '-') { s.minus = true; s.zero = false; }
      else if (c == ' ') s.space = true;
      else break;
    }
    bool good_index = arg_index();
    if (i < f.size() && f[i] == '*') {
      i++;
      if (argi < args.size() && args[argi].kind() == Kind::Int) {
        int64_t w = args[argi].as_int();
        // A negative width from an argument means left-aligned: -5 acts like "%-5".
        if (w < 0) { s.minus = true; s.zero = false; w = -w; }
        s.width = w > 1000000 ? 1000000 : static_cast<int>(w);
        argi++;
      } else {
        // The note is added and the directive goes on without a width; the unusable argument is
        // skipped so that the verb takes the next one.
        out += "%!(BADWIDTH)";
        if (argi < args.size()) argi++;
      }
      // arg_index stands on the left so that it runs, and moves past its [n], even after an
      // earlier index was bad.
      good_index = arg_index() && good_index;
    } else {
      int w;
      if (parse_num(w)) s.width = w;
    }
    if (i < f.size() && f[i] == '.') {
      i++;
      good_index = arg_index() && good_index;
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == Kind::Int) {
          int64_t p = args[argi].as_int();
          // A negative precision counts as not given, unlike a negative width.
          s.prec = p < 0 ? -1 : p > 1000000 ? 1000000 : static_cast<int>(p);
          argi++;
        } else {
          out += "%!(BADPREC)";
          if (argi < args.size()) argi++;
        }
        good_index = arg_index() && good_index;
      } else {
        int p;
        // The result is not tested because a "." without digits means precision 0, and parse_num
        // sets p to 0 in that case.
        parse_num(p);
        s.prec = p;
      }
    }
    if (!s.minus && s.zero) s.zero = true;
    good_index = arg_index() && good_index;
    // A format that ends inside a directive lands here: "100%" prints "100%!(NOVERB)".
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // the verb is one rune
    uint32_t verb_rune = 0;
    size_t vlen = utf8::DecodeRune(f.substr(i), verb_rune);
    std::string verb_text(f.substr(i, vlen));
    i += vlen;
    char verb = verb_rune < 0x80 ? static_cast<char>(verb_rune) : '?';
    // Comes before the checks of index and argument count, so "%%" takes no argument and needs
    // none.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    if (!good_index) {
      out += "%!" + verb_text + "(BADINDEX)";
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + verb_text + "(MISSING)";
      continue;
    }
    const TValue& a = args[argi++];
    if (verb == 'v') {
      // For 'v' these flags choose the form of the whole value. They are cleared so that numbers
      // inside do not get a sign or prefix of their own: "%+v" prints a field as X:5, not X:+5.
      if (s.sharp) {
        s.sharp_v = true;
        s.sharp = false;
      }
      if (s.plus) {
        s.plus_v = true;
        s.plus = false;
      }
    }
    if (verb_rune >= 0x80) {
      out += "%!" + verb_text + "(";
      out += a.valid() && a.kind() != Kind::Nil ? a.TypeName() + "=" + ToText(a) : "<nil>";
      out += ")";
      continue;
    }
    if (verb == 'w') verb = 'v';
    PrintValue(a, verb, s, 0);
  }
  // An explicit [n] may skip arguments on purpose, so leftovers are reported only without one:
  // "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  if (!reordered && argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      if (!args[k].valid() || args[k].kind() == Kind::Nil) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        PrintValue(args[k], 'v', Spec{}, 0);
      }
    }
    out += ')';
  }
}

}  // namespace

std::string FormatFloat(double d) { return ShortestG(d); }

std::string ToText(const TValue& v) {
  Printer p;
  p.PrintValue(v, 'v', Spec{}, 0);
  // A member of a local object is not moved on return by itself; without std::move the whole text
  // would be copied.
  return std::move(p.out);
}

std::string Sprint(std::span<const TValue> args) {
  Printer p;
  for (size_t i = 0; i < args.size(); i++) {
    bool is_string = args[i].kind() == Kind::String;
    // Spaces go between operands when neither side is a string.
    if (i > 0 && !is_string && args[i - 1].kind() != Kind::String) p.out += ' ';
    p.PrintValue(args[i], 'v', Spec{}, 0);
  }
  return std::move(p.out);
}

std::string Sprintln(std::span<const TValue> args) {
  Printer p;
  for (size_t i = 0; i < args.size(); i++) {
    // Unlike Sprint, a space goes between all operands, strings included.
    if (i > 0) p.out += ' ';
    p.PrintValue(args[i], 'v', Spec{}, 0);
  }
  p.out += '\n';
  return std::move(p.out);
}

std::string Sprintf(std::string_view format, std::span<const TValue> args) {
  Printer p;
  p.Printf(format, args);
  return std::move(p.out);
}

}  // namespace service::tmpl
