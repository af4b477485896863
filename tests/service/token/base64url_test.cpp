/*
 * Checks that unpadded, URL-safe base64 survives a round trip and that the decoder accepts a
 * single spelling for each value. One test sends prefixes of all 256 byte values through both
 * functions, the other pins the offset reported for refused text.
 */
#include "service/token/base64url.h"

#include <gtest/gtest.h>

namespace service::token {
namespace {

TEST(Base64Url, EveryByteRoundTripsWithoutPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0 to 5 cover each remainder modulo 3, and 255 and 256 bring in the high bytes.
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    const std::string bytes = all.substr(0, n);
    const std::string text = Base64UrlEncode(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    auto back = Base64UrlDecode(text);
    ASSERT_TRUE(back.ok()) << n << ": " << back.error().text();
    EXPECT_EQ(*back, bytes);
  }
  // The bits split into 62, 63 and 60, which are '-', '_' and '8'.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64Url, DecodingIsStrict) {
  struct Row {
    const char* text;
    const char* decoded;  // nullptr: refused
    // Zero-based offset expected in the error message; not looked at where decoding succeeds.
    size_t bad_byte;
  } rows[] = {
      {"Zm9v", "foo", 0},
      {"Zm8", "fo", 0},
      {"Zg", "f", 0},
      {"-_8", "\xfb\xff", 0},
      {"Zg==", nullptr, 2},   // padding
      {"Zm9v+A", nullptr, 4}, // the standard alphabet's letters
      {"Zm/v", nullptr, 2},
      {"Zm 9v", nullptr, 2},  // white space
      {"Zm9vZ", nullptr, 4},  // 4n+1 letters
      {"Zh", nullptr, 1},     // unused bits set: a second spelling of "f"
      {"Zm9", nullptr, 2},
  };
  for (const Row& r : rows) {
    auto got = Base64UrlDecode(r.text);
    if (r.decoded) {
      ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().text();
      EXPECT_EQ(*got, r.decoded) << r.text;
    } else {
      ASSERT_FALSE(got.ok()) << r.text;
      EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(r.bad_byte)) << r.text;
    }
  }
}

}  // namespace
}  // namespace service::token
