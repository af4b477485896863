/*
 * Reads and raises the open-file limit, then turns it into a number of connections; a limit of 0
 * passed from the first step to the second means it could not be read.
 */
#include "service/app/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace service::app {
namespace {

// The most descriptors one process may have (fs.nr_open).
rlim_t KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;
}

}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? KernelCeiling() : lim.rlim_max;
    // Skipped when the new figure is not above the current soft limit, so this step cannot lower
    // it.
    if (raised.rlim_cur > lim.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

size_t ConnectionCap(size_t configured, uint64_t open_files) {
  if (open_files == 0) return configured;  // unknown: the setting alone
  // Compared before subtracting because unsigned arithmetic would wrap: 1024 files leave room for
  // 768, 200 files for 1.
  const uint64_t room = open_files > kReservedDescriptors ? open_files - kReservedDescriptors : 1;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(configured, room)));
}

}  // namespace service::app
