#pragma once
// The memory of outsized payloads. A decoded message of many values is many
// small allocations; once the last pipeline lets go of it, the allocator
// keeps that memory in its free lists, where one 64 MiB payload would leave
// hundreds of MiB held. Watching the maps of such a message lets the next
// payload give the memory back to the system once they are gone.
//
//   if (payload.size() > kOutsizedBytes) outsized.Watch(message);
//   outsized.ReleaseIfGone();  // cheap unless something is watched
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "service/model/data.h"

namespace service::gateway::subscription {

// A payload larger than this counts as outsized.
inline constexpr std::size_t kOutsizedBytes = std::size_t{1} << 20;

class OutsizedMemory {
 public:
  // Watches the message's maps until every copy of them is gone.
  void Watch(const model::DataMessage& message);
  // Gives free memory back to the system once every watched map is gone.
  void ReleaseIfGone();
  // Gives free memory back now (after an outsized payload failed to decode).
  static void Release();

 private:
  std::atomic<bool> watching_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<const ValueMap>> maps_;
};

// The one watcher of the process: payloads of every node count.
OutsizedMemory& Outsized();

}  // namespace service::gateway::subscription
