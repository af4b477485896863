/*
 * Supplies rune decoding, case mapping and character classes for the template text functions.
 * ASCII is answered by direct comparison, while most other runes go to the wide-character
 * functions of the C library with one shared UTF-8 locale, so the process locale has no influence.
 * White space, format characters and title-case digraphs come from tables written out here. The
 * string functions all walk by DecodeRune, whose size tells them how far to move.
 */
#include "service/gateway/template/funcs/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <utility>

namespace service::tmpl::funcs::uni {
namespace {

// The C.UTF-8 locale knows the Unicode tables; made once, never freed.
locale_t Utf8Locale() {
  // A function-local static is initialised once even when several threads arrive together.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// The title-case forms of the Latin digraphs. IsUpper and IsLower leave them out, so that IsTitle
// alone claims them.
bool InTitleDigraphs(char32_t r) { return r == 0x01C5 || r == 0x01C8 || r == 0x01CB || r == 0x01F2; }

}  // namespace

// pos must not lie past the end, or substr throws. Callers here loop while pos is below the size.
Decoded DecodeRune(std::string_view s, size_t pos) {
  const auto d = service::utf8::DecodeRune(s.substr(pos));
  return {d.rune, d.size};
}

// An invalid byte turns into U+FFFD, so FromRunes gives back the original bytes for valid UTF-8
// only.
std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
}
char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}
char32_t ToTitle(char32_t r) {
  // The four Latin digraphs have a title form between upper and lower case.
  switch (r) {
    case 0x01C4: case 0x01C5: case 0x01C6: return 0x01C5;
    case 0x01C7: case 0x01C8: case 0x01C9: return 0x01C8;
    case 0x01CA: case 0x01CB: case 0x01CC: return 0x01CB;
    case 0x01F1: case 0x01F2: case 0x01F3: return 0x01F2;
    // Outside the digraphs the title form is taken to be the upper-case one.
    default: return ToUpper(r);
  }
}
bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return !InTitleDigraphs(r) && iswupper_l(static_cast<wint_t>(r), Utf8Locale());
}
bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return !InTitleDigraphs(r) && iswlower_l(static_cast<wint_t>(r), Utf8Locale());
}
bool IsTitle(char32_t r) { return InTitleDigraphs(r); }
bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return iswalpha_l(static_cast<wint_t>(r), Utf8Locale()) && !IsDigit(r);
}
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return iswdigit_l(static_cast<wint_t>(r), Utf8Locale());
}
// A fixed list that does not depend on the locale. It takes in the no-break spaces 0xA0 and
// 0x202F, so trimming removes them as well.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
bool IsPunct(char32_t r) {
  if (r < 0x80) {
    // ASCII punctuation as Unicode classifies it (symbols like $ + < excluded).
    switch (r) {
      case '!': case '"': case '#': case '%': case '&': case '\'': case '(': case ')':
      case '*': case ',': case '-': case '.': case '/': case ':': case ';': case '?':
      case '@': case '[': case '\\': case ']': case '_': case '{': case '}':
        return true;
      default:
        return false;
    }
  }
  return iswpunct_l(static_cast<wint_t>(r), Utf8Locale());
}
namespace {
// Format characters (invisible controls such as the soft hyphen): not printable.
bool IsFormat(char32_t r) {
  // Both ends of each range are included, and a single character is written as a range of one.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
      {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kRanges)
    if (r >= lo && r <= hi) return true;
  return false;
}
}  // namespace

// The replacement character is accepted before the other tests. A non-ASCII space counts as not
// printable, which makes GoQuote write it as an escape.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r == 0xFFFD) return true;
  if (IsSpace(r) || IsFormat(r)) return false;
  return iswprint_l(static_cast<wint_t>(r), Utf8Locale());
}

std::string Upper(std::string_view s) {
  std::string out;
  // Only a starting size, since a mapped rune may need more or fewer bytes than the original.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    AppendRune(out, ToUpper(d.rune));
    i += d.size;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    AppendRune(out, ToLower(d.rune));
    i += d.size;
  }
  return out;
}

// Returns a view into s, which must therefore outlive the result. Text made up of white space
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto d = DecodeRune(s, b);
    if (!IsSpace(d.rune)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && e - p < 4) --p;
    auto d = DecodeRune(s, p);
    // The bytes stepped over do not form one rune ending at e, so the last byte is taken alone. As
    // U+FFFD it is not white space and ends the trimming.
    if (p + d.size != e) { d = {kReplacement, 1}; p = e - 1; }
    if (!IsSpace(d.rune)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

}  // namespace service::tmpl::funcs::uni
