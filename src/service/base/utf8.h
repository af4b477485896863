#pragma once
// UTF-8 with Go's rules: an invalid or truncated sequence decodes as U+FFFD
// of width 1, and a code point that is no Unicode scalar value (a surrogate,
// or above U+10FFFF) encodes as U+FFFD.
//
//   auto d = service::utf8::DecodeRune("é!");   // d.rune == U'é', d.size == 2
//   std::string out;
//   service::utf8::AppendRune(out, 0x1F600);    // four bytes
#include <cstddef>
#include <string>
#include <string_view>

namespace service::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t size;  // bytes consumed: 0 for an empty text, else at least 1
};

// Decodes the rune at the start of s.
Decoded DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

}  // namespace service::utf8
