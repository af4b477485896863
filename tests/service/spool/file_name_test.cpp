/*
 * Checks that FileName turns an id into a single path component: percent-encoded, at most 100
 * characters before .db, and different for each of the ids tried.
 */
#include "service/spool/file_name.h"

#include <gtest/gtest.h>

#include <set>

namespace service::spool {
namespace {

TEST(FileName, IsSafeBoundedAndDistinct) {
  struct Case {
    std::string id, want;
  };
  for (const auto& c : std::vector<Case>{{"plant-7_A", "plant-7_A.db"},
                                         {"a/b c", "a%2Fb%20c.db"},
                                         {"..", "%2E%2E.db"},
                                         {".hidden", "%2Ehidden.db"},
                                         {"%2F", "%252F.db"},
                                         {"über", "%C3%BCber.db"}}) {
    EXPECT_EQ(FileName(c.id), c.want) << c.id;
  }
  const std::string longId(300, 'x');
  std::set<std::string> names;
  // 100 x just fit, 101 do not, and 40 slashes grow to 120 characters when escaped. Cutting alone
  // would give some of these ids the same name, which the set would catch.
  for (const std::string& id : {longId, longId + "y", longId.substr(1) + "/", std::string(100, 'x'),
                                std::string(101, 'x'), std::string(40, '/'), std::string(40, '/') + "x"}) {
    const std::string name = FileName(id);
    EXPECT_LE(name.size(), 100u + 3) << id;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name.front(), '.');
    EXPECT_TRUE(names.insert(name).second) << "two ids share " << name;
  }
}

}  // namespace
}  // namespace service::spool
