// A Redis peer that promises far more than it sends (tests/tools/
// hostile_redis_standin.py): the client fails with a time-out and its memory
// grows with what arrived, not with what the reply's header promised.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/db/redis/connection.h"
#include "support/proc_status.h"
#include "support/standin_process.h"

namespace service::db::redis {
namespace {

using namespace std::chrono_literals;

TEST(RedisHostilePeer, PromisedRepliesThatNeverArriveTimeOutWithinBoundedMemory) {
  struct Case {
    std::string mode;
    std::string why;
  };
  const Case cases[] = {
      {"array", "an array header of 50,000,000 elements, three of them sent"},
      {"bulk", "a bulk header of 500,000,000 bytes, six of them sent"},
      // Each byte comes well within the time-out, the whole value does not.
      {"trickle", "a 20-byte value at one byte per 0.2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + ": " + c.why);
    testsupport::StandInProcess peer(testsupport::ScratchDir("hostile-redis-"),
                                     std::string(TOOLS_DIR) + "/hostile_redis_standin.py", {"--mode", c.mode});
    ASSERT_NE(peer.port(), 0) << "the stand-in did not start";
    DialOptions o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.io_timeout = 1s;
    auto conn = Connection::Dial(o);
    ASSERT_TRUE(conn.ok()) << conn.error().text();

    // The peak is reset to what is resident now (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = testsupport::StatusKiB("VmRSS");
    auto reply = (*conn)->Command({"GET", "k"});
    const long peak = testsupport::StatusKiB("VmHWM");

    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text(), "redis 127.0.0.1:" + std::to_string(peer.port()) + ": i/o timeout");
    EXPECT_TRUE((*conn)->broken());
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 128 * 1024) << "KiB more at the peak than before the command";
  }
}

}  // namespace
}  // namespace service::db::redis
