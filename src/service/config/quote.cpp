/*
 * Renders text as a double-quoted, escaped string for messages. Quote handles ASCII byte by byte
 * and other text by whole UTF-8 sequences, asking SequenceLength to validate each one and
 * AppendHex to write the digits of numeric escapes.
 */
#include "service/config/quote.h"

#include <cstdint>

namespace service::config {
namespace {

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length; a stray continuation byte or 0xFF gives 0.
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. This rejects overlong
  // forms, as C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused as
  // well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first and zero-padded: 7 with two digits gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = SequenceLength(s, i, cp);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, c, 2);
      // Only one byte is consumed, so the bytes after a bad one are examined afresh: FF 41 gives
      // \xff followed by A.
      ++i;
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // C1 controls and invisible separators are escaped, as non-printable.
      out += cp > 0xFFFF ? "\\U" : "\\u";
      AppendHex(out, cp, cp > 0xFFFF ? 8 : 4);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace service::config
