/*
 * Walks UTF-8 text rune by rune for the template engine: counting, validating, truncating and
 * quoting all loop over DecodeRune, which forwards to the base decoder, and advance by the width
 * it returns. The width also separates an invalid byte (kRuneError, width 1) from a real U+FFFD in
 * the text, which takes three bytes.
 */
#include "service/gateway/template/utf8.h"

#include <cstdio>

namespace service::tmpl::utf8 {

size_t DecodeRune(std::string_view s, uint32_t& r) {
  const auto d = service::utf8::DecodeRune(s);
  r = d.rune;
  return d.size;
}

size_t DecodeLastRune(std::string_view s, uint32_t& r) {
  if (s.empty()) {
    r = kRuneError;
    return 0;
  }
  // Back up over at most three continuation bytes, then decode forwards. If that rune stops short
  // of the end, the last byte is invalid by itself: for "a" followed by 0x80, start moves to 0,
  // the decoded width is 1, and 0 + 1 != 2 gives kRuneError of width 1.
  size_t start = s.size() - 1;
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  size_t w = DecodeRune(s.substr(start), r);
  if (start + w != s.size()) {
    r = kRuneError;
    return 1;
  }
  return w;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  uint32_t r;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s, r));
    n++;
  }
  return n;
}

bool Valid(std::string_view s) {
  uint32_t r;
  while (!s.empty()) {
    size_t w = DecodeRune(s, r);
    if (r == kRuneError && w == 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  uint32_t r;
  // pos stays on a rune boundary, so the cut never splits a rune; a too large n yields all of s.
  while (n > 0 && pos < s.size()) {
    pos += DecodeRune(s.substr(pos), r);
    n--;
  }
  return s.substr(0, pos);
}

bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and NBSP
  if (r == 0xAD) return false;  // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF || r > 0x10FFFF) return false;
  if (r == 0x3000 || (r >= 0x2000 && r <= 0x200A) || r == 0x1680 || r == 0x205F) return false;
  return true;
}

void AppendQuotedRune(std::string& out, uint32_t r, char quote, bool ascii) {
  char buf[16];
  // Must precede the printable test, which would let both characters through unescaped.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii ? (r < 0x7F && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    snprintf(buf, sizeof buf, "\\x%02x", r);
  } else if (r < 0x10000) {
    snprintf(buf, sizeof buf, "\\u%04x", r);
  } else {
    snprintf(buf, sizeof buf, "\\U%08x", r);
  }
  out += buf;
}

namespace {
std::string QuoteWith(std::string_view s, bool ascii) {
  std::string out = "\"";
  uint32_t r;
  while (!s.empty()) {
    size_t w = DecodeRune(s, r);
    // Writing the raw byte keeps it recoverable: 0xFF becomes \xff, not an escaped U+FFFD.
    if (r == kRuneError && w == 1) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
    } else {
      AppendQuotedRune(out, r, '"', ascii);
    }
    s.remove_prefix(w);
  }
  out += '"';
  return out;
}
}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

}  // namespace service::tmpl::utf8
