#include "service/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/base/error.h"
#include "service/base/value.h"

namespace service {

TEST(Context, CancelEndsChildrenAndWakesWaiters) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.WaitFor(std::chrono::milliseconds(1)));
  std::jthread waiter([c = child] { c.Wait(); });
  cancel_parent();
  waiter.join();
  EXPECT_TRUE(child.Done());
  cancel_child();  // a second cancel is harmless
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Result, CarriesValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error("boom");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
  EXPECT_EQ(Error("x").Wrap("prefix,").text(), "prefix,x");
}

TEST(Value, CopiesShareMaps) {
  Value m(ValueMap{{"a", 1}, {"b", "t"}});
  Value copy = m;
  EXPECT_EQ(&m.as_map(), &copy.as_map());
  EXPECT_EQ(copy.find("b")->as_string(), "t");
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_TRUE(Value(SharedMap()).is_null());
}

}  // namespace service
