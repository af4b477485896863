#include <gtest/gtest.h>

#include "model/common/message.h"

namespace model {
namespace {

TEST(Message, EncodesAndDecodesTheReply) {
  EXPECT_EQ(EncodeMessage({"重启成功"}), "{\"message\":\"重启成功\"}");
  EXPECT_EQ(EncodeMessage({"a<b"}), R"({"message":"a\u003cb"})");
  auto m = DecodeMessage(R"({"Message":"ok","other":1})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Message, "ok");
  EXPECT_FALSE(DecodeMessage(R"({"message":1})").ok());
}

}  // namespace
}  // namespace model
