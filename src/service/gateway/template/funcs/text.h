#pragma once
// Text algorithms of the string functions, independent of template values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::tmpl::funcs::text {

// "hello w..." style shortening to at most max_width bytes; offset is where
// the kept part should start (abbrevboth). Needs max_width >= 4 (>= 7 with an
// offset past the start); returns the text unchanged otherwise.
std::string Abbreviate(std::string_view s, int64_t offset, int64_t max_width);

// Word wrapping at spaces: lines of at most `width` bytes joined by
// `newline`; words longer than a line are cut only when `wrap_long` is set.
// nullopt when the result would pass `max_bytes`.
std::optional<std::string> Wrap(std::string_view s, int64_t width, std::string_view newline, bool wrap_long,
                                size_t max_bytes);

// Upper-cases the first letter of every word (words end at separators).
std::string Title(std::string_view s);
// Lower-cases the first letter of every white-space separated word.
std::string Untitle(std::string_view s);
std::string SwapCase(std::string_view s);
// The first character of every white-space separated word.
std::string Initials(std::string_view s);
// Removes all white space.
std::string DeleteWhiteSpace(std::string_view s);
// Go's strings.Trim: removes leading and trailing runes found in cutset.
std::string_view TrimCutset(std::string_view s, std::string_view cutset);

std::string SnakeCase(std::string_view s, char connector = '_');
std::string CamelCase(std::string_view s);

// Double-quoted text with Go's escapes (\n, \x01, \u2028, ...).
std::string GoQuote(std::string_view s);

}  // namespace service::tmpl::funcs::text
