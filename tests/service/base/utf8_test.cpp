#include "service/base/utf8.h"

#include <gtest/gtest.h>

namespace service::utf8 {
namespace {

TEST(Utf8, DecodeRuneTakesGoRulesForInvalidBytes) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xC3\xA9x", U'é', 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", kRuneError, 1},              // truncated
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\x80", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // a surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\x80", kRuneError, 1},              // a lone continuation byte
      {"\xE2\x82", kRuneError, 1},          // truncated at the end
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, AppendRuneRoundTripsAndReplacesNonScalars) {
  for (char32_t r : {U'a', U'\u07FF', U'\u0800', U'\uFFFF', char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    AppendRune(out, r);
    const Decoded d = DecodeRune(out);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, out.size());
  }
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    AppendRune(out, r);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
}

}  // namespace
}  // namespace service::utf8
