#pragma once
// A Python stand-in server run for the life of the object, in a scratch
// folder of its own that goes with it. The script is given "--port-file
// FILE" after its own arguments and writes its port there once it listens;
// the object waits for it (up to 15 s) and ends the script with SIGTERM when
// destroyed. Its standard output is discarded.
//
//   auto dir = testsupport::ScratchDir("hostile-redis-");
//   testsupport::StandInProcess peer(dir, script, {"--mode", "array", "--log", (dir / "log").string()});
//   if (peer.port() == 0) FAIL() << "the stand-in did not start";
//   Connect("127.0.0.1", peer.port());
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// A new empty folder under the temporary directory, named after prefix.
inline std::filesystem::path ScratchDir(const std::string& prefix) {
  static std::atomic<int> made{0};
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(::getpid()) + "-" + std::to_string(made++));
  std::filesystem::create_directories(dir);
  return dir;
}

class StandInProcess {
 public:
  StandInProcess(std::filesystem::path dir, const std::string& script, std::vector<std::string> args)
      : dir_(std::move(dir)) {
    args.insert(args.begin(), {"/usr/bin/python3", script});
    args.insert(args.end(), {"--port-file", (dir_ / "port").string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 750 && port_ == 0 && pid_ > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream(dir_ / "port") >> port_;
    }
  }
  ~StandInProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
