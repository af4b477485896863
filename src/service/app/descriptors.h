#pragma once
// The process's open-file limit and the share of it the HTTP server may take.
// At start the soft limit is raised to the hard one; the connection cap then
// leaves a reserve of descriptors for the sends, the buses and the databases,
// so idle connections cannot starve them.
//
//   const uint64_t files = RaiseOpenFileLimit();
//   options.max_connections = ConnectionCap(options.max_connections, files);
#include <cstddef>
#include <cstdint>

namespace service::app {

// Descriptors kept out of the HTTP server's reach.
inline constexpr uint64_t kReservedDescriptors = 256;

// Raises the soft RLIMIT_NOFILE to the hard limit (or to the kernel's
// per-process ceiling when the hard limit is unlimited) and returns the soft
// limit in force afterwards. A raise the system refuses keeps the old limit.
uint64_t RaiseOpenFileLimit();

// The connection cap for an open-file limit: the configured one, at most the
// limit less the reserve, and at least 1.
size_t ConnectionCap(size_t configured, uint64_t open_files);

}  // namespace service::app
