// A Redis peer that promises far more than it sends (tests/tools/
// hostile_redis_standin.py): the client fails with a time-out and its memory
// grows with what arrived, not with what the reply's header promised.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/db/redis/connection.h"

extern char** environ;

namespace service::db::redis {
namespace {

using namespace std::chrono_literals;

// The stand-in in one mode, for the life of the object.
class HostilePeer {
 public:
  explicit HostilePeer(const std::string& mode) {
    dir_ = std::filesystem::temp_directory_path() / ("hostile-redis-" + std::to_string(::getpid()) + "-" + mode);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args{"/usr/bin/python3", std::string(TOOLS_DIR) + "/hostile_redis_standin.py",
                                  "--mode", mode, "--port-file", (dir_ / "port").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 300 && port_ == 0 && pid_ > 0; ++i) {
      std::this_thread::sleep_for(20ms);
      std::ifstream(dir_ / "port") >> port_;
    }
  }
  ~HostilePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A field of /proc/self/status in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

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
    HostilePeer peer(c.mode);
    ASSERT_NE(peer.port(), 0) << "the stand-in did not start";
    DialOptions o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.io_timeout = 1s;
    auto conn = Connection::Dial(o);
    ASSERT_TRUE(conn.ok()) << conn.error().text();

    // The peak is reset to what is resident now (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKiB("VmRSS");
    auto reply = (*conn)->Command({"GET", "k"});
    const long peak = StatusKiB("VmHWM");

    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text(), "redis 127.0.0.1:" + std::to_string(peer.port()) + ": i/o timeout");
    EXPECT_TRUE((*conn)->broken());
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 128 * 1024) << "KiB more at the peak than before the command";
  }
}

}  // namespace
}  // namespace service::db::redis
