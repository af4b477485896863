#pragma once
// UTF-8 and Unicode character classes as the template functions need them:
// invalid bytes decode as U+FFFD one byte at a time, case mapping is the
// simple one-to-one Unicode mapping.
#include <string>
#include <string_view>

#include "service/base/utf8.h"

namespace service::tmpl::funcs::uni {

constexpr char32_t kReplacement = service::utf8::kRuneError;

struct Decoded {
  char32_t rune;
  size_t size;  // bytes consumed, at least 1
};

Decoded DecodeRune(std::string_view s, size_t pos);
using service::utf8::AppendRune;
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);
char32_t ToTitle(char32_t r);
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsTitle(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsSpace(char32_t r);
bool IsPunct(char32_t r);
bool IsPrint(char32_t r);

std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
// Trims leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace service::tmpl::funcs::uni
