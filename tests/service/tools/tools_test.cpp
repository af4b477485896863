#include "service/tools/tools.h"

#include <gtest/gtest.h>

#include <set>

namespace service::tools {
namespace {

TEST(GetRandomString, LengthAndAlphabet) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int l : {-1, 0, 1, 10, 300}) {
    std::string s = GetRandomString(l);
    EXPECT_EQ(s.size(), static_cast<size_t>(l < 0 ? 0 : l)) << l;
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
  }
  // Long draws use the whole alphabet, not a slice of it.
  std::set<char> seen;
  for (char c : GetRandomString(5000)) seen.insert(c);
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(GetRandomString, SuccessiveCallsDiffer) {
  // Queue names are made this way one after another: they must not repeat.
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) names.insert(GetRandomString(10));
  EXPECT_EQ(names.size(), 200u);
}

TEST(IsContain, ExactByteMatch) {
  struct Case {
    std::vector<std::string> items;
    std::string item;
    bool want;
  } cases[] = {
      {{}, "", false},
      {{}, "a", false},
      {{"a"}, "A", false},
      {{"a"}, "a", true},
      {{"a", "b"}, "b", true},
      {{"ab"}, "a", false},
      {{""}, "", true},
      {{"a "}, "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsContain(c.items, c.item), c.want) << "item " << c.item;
  }
}

}  // namespace
}  // namespace service::tools
