#pragma once
// Makes the pages of a large buffer that is about to be written whole
// present in one call instead of one page fault each: far cheaper for tens of
// megabytes, most of all in a virtual machine. Best effort: without kernel
// support the writes fault as usual. Whole pages inside [p, p + n) only.
//
//   std::string text;
//   text.reserve(n);
//   Prefault(text.data(), n);
//   text.assign(source, n);
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace service {

inline void Prefault(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace service
