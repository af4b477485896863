#pragma once
// The built program as a system test runs it: in a scratch directory of its
// own, with this process's environment plus the test's settings, its output
// in files; killed when the handle goes unless it has exited.
//
//   const int port = systest::FreePort();
//   systest::Program p({}, {"SERVICE.ENABLE=true", "SERVICE.PORT=" + std::to_string(port)});
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 0) << p.Out();
//
// The test's target defines GATEWAY_BINARY, the path of the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "system/process.h"

namespace systest {

using testsupport::FreePort;

// Whether something accepts connections on the loopback port.
inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

class Program {
 public:
  // args follow the program's name; env entries ("KEY=value") come after,
  // and so win over, this process's own.
  // A launcher (such as {"prlimit", "--nofile=1024:4096", "--"}) runs the
  // program in its own place, found on PATH; it must exec the program.
  Program(std::vector<std::string> args, const std::vector<std::string>& env,
          std::string_view dir_prefix = "program_", std::vector<std::string> launcher = {}) {
    static int count = 0;
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(dir_prefix) + std::to_string(::getpid()) + "_" + std::to_string(++count));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> all_env;
    for (char** e = environ; *e; ++e) all_env.emplace_back(*e);
    all_env.insert(all_env.end(), env.begin(), env.end());
    args.insert(args.begin(), GATEWAY_BINARY);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : all_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    const int spawned = launcher.empty()
                            ? posix_spawn(&pid_, GATEWAY_BINARY, &actions, nullptr, argv.data(), envp.data())
                            : posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    if (spawned != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or -1 while it still runs
  // after the limit.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (exited_) return status_;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }
  std::string Out() const { return Stdout() + Stderr(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace systest
