#pragma once
// A field of this process's /proc/self/status, in KiB (VmRSS, VmHWM, ...):
// what the memory-bound tests compare before and after a hostile peer.
//
//   const long rss_kib = testsupport::StatusKiB("VmRSS");
#include <fstream>
#include <string>

namespace testsupport {

// -1 when the field is not there.
inline long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace testsupport
