#pragma once
// What the system load drivers share: command-line options, the wall clock
// stamped into payloads, and the service's CPU time and memory read from /proc.
//
//   const int rate = std::stoi(Arg(argc, argv, "rate", "500"));
//   const ProcStats before = ReadProcStats(pid);
#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// Microseconds since the epoch: what publishers stamp and sinks subtract.
inline int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value after "--name", or def.
inline std::string Arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return argv[i + 1];
  }
  return def;
}

// The bytes of the files under dir, in KiB (0 when it does not exist).
inline int64_t DirKiB(const std::string& dir) {
  std::error_code ec;
  int64_t bytes = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += static_cast<int64_t>(it->file_size(ec));
  }
  return bytes / 1024;
}

struct ProcStats {
  double cpu_seconds = 0;  // user + system
  int64_t rss_kb = 0;
  int64_t peak_rss_kb = 0;
};

inline ProcStats ReadProcStats(pid_t pid) {
  ProcStats s;
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> f;
    for (size_t at = close + 2; at < stat.size();) {
      size_t sp = stat.find(' ', at);
      f.push_back(stat.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    // utime and stime are fields 14 and 15 of the file (11 and 12 here).
    if (f.size() > 12) {
      s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  auto field = [&](const char* name) -> int64_t {
    auto p = status.find(name);
    return p == std::string::npos ? 0 : std::atoll(status.c_str() + p + std::strlen(name));
  };
  s.rss_kb = field("VmRSS:");
  s.peak_rss_kb = field("VmHWM:");
  return s;
}

}  // namespace e2e
