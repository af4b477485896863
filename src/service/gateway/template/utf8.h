#pragma once
// UTF-8 helpers with Go's rules: an invalid byte decodes as U+FFFD of width 1.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/utf8.h"

namespace service::tmpl::utf8 {

using service::utf8::AppendRune;
using service::utf8::kRuneError;

// Decodes the rune at the start of s into r; returns its width (0 for empty s).
size_t DecodeRune(std::string_view s, uint32_t& r);
// Decodes the rune that ends s; returns its width.
size_t DecodeLastRune(std::string_view s, uint32_t& r);
size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);
// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, size_t n);
// Go's unicode.IsPrint (approximate outside the Latin ranges).
bool IsPrint(uint32_t r);
// strconv.Quote / QuoteToASCII.
std::string Quote(std::string_view s);
std::string QuoteASCII(std::string_view s);
// Appends r as it appears inside a quoted literal delimited by `quote`.
void AppendQuotedRune(std::string& out, uint32_t r, char quote, bool ascii = false);

}  // namespace service::tmpl::utf8
