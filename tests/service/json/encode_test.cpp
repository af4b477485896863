/*
 * Pins the exact text the encoder writes for numbers, strings, maps and lists, in compact and
 * indented form. AppendNumber, AppendString and AppendMap add to a string the caller owns, while
 * Encode and EncodeIndent return a whole document built by the same rules. The tables sit on the
 * edges where the form changes, so a changed row means that stored or compared output changes too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/json/json.h"

namespace service::json {
namespace {

struct NumberCase {
  double in;
  const char* out;
};

// Plain digits are used from 1e-6 up to, but not including, 1e21; outside that range an exponent
// is written, with a plus sign when positive and no leading zero: 1e-7, 1e+21. Negative zero keeps
// its sign. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
// 9007199254740992.
TEST(EncodeNumber, ShortestFormPlainBetweenOneMillionthAnd1e21) {
  const NumberCase cases[] = {
      {25, "25"},
      {3, "3"},
      {0, "0"},
      {-0.0, "-0"},
      {21.5, "21.5"},
      {0.1, "0.1"},
      {-1.25, "-1.25"},
      {1e20, "100000000000000000000"},
      {123456789012, "123456789012"},
      {9007199254740993.0, "9007199254740992"},  // above 2^53 precision is lost
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-9.5e-7, "-9.5e-7"},
      {1e-10, "1e-10"},
      {1.5e-100, "1.5e-100"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {18446744073709551616.0, "18446744073709552000"},  // shortest digits, then zeros
      {123.456, "123.456"},
      {100, "100"},
      {1e-5, "0.00001"},
      {1e100, "1e+100"},
      {2e21, "2e+21"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.out) << "for " << c.in;
  }
}

// NaN and both infinities become null, so the document stays valid JSON, but reading it back gives
// null and not the number.
TEST(EncodeNumber, NonFiniteHasNoJsonFormAndIsWrittenNull) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    AppendNumber(out, d);
    EXPECT_EQ(out, "null");
  }
}

struct StringCase {
  // A std::string with an explicit length, since one input contains a zero byte that would end a C
  // string.
  std::string in;
  const char* out;
};

TEST(EncodeString, EscapesHtmlControlsLineSeparatorsAndInvalidUtf8) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"x\xc3", R"("x\ufffd")"},                       // cut short at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},             // cut short before ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << "for " << c.in;
  }
}

// Keys sort by byte value, which puts "B" (0x42) before "a" (0x61).
TEST(EncodeValue, CompactWithSortedKeysAndAbsentVersusEmptyMaps) {
  ValueMap inner{{"b", Value(1)}, {"a", Value("<x>")}};
  Value v(ValueMap{
      {"z", Value(ValueList{Value(1e21), Value(true), Value(nullptr), Value(ValueList{})})},
      {"B", Value(ValueMap{})},
      {"a", Value(std::move(inner))},
  });
  EXPECT_EQ(Encode(v), R"({"B":{},"a":{"a":"\u003cx\u003e","b":1},"z":[1e+21,true,null,[]]})");

  std::string out;
  // A null map pointer is written null and an empty map {}, so absent and empty stay distinct in
  // the output.
  AppendMap(out, nullptr);
  out += ' ';
  AppendMap(out, std::make_shared<const ValueMap>());
  EXPECT_EQ(out, "null {}");
  EXPECT_EQ(Encode(Value(SharedMap())), "null");
}

// The default indent is two spaces and a second argument replaces it. No newline follows the last
// bracket, and a lone scalar looks the same as in compact form.
TEST(EncodeValue, IndentedFormNestsAndKeepsEmptyContainersShort) {
  Value v(ValueMap{{"a", Value(ValueList{Value(1), Value("x")})}, {"b", Value(ValueMap{})},
                   {"c", Value(ValueList{})}});
  EXPECT_EQ(EncodeIndent(v), "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": {},\n  \"c\": []\n}");
  EXPECT_EQ(EncodeIndent(Value(ValueMap{{"k", Value(2.5)}}), "    "), "{\n    \"k\": 2.5\n}");
  EXPECT_EQ(EncodeIndent(Value(7)), "7");
}

}  // namespace
}  // namespace service::json
