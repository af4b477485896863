#pragma once
// The spools of one directory: each file opened once and shared, including
// the files of gateways no longer configured (their dead letters stay
// listable until the files go stale).
//
//   spool::Directory spools(options);
//   auto s = spools.Get("gw-1", "Plant 7");            // opens or returns the open one
//   auto page = spools.DeadLetters("Plant 7", 50, 0);   // filter by id or name
//   if (page) { auto& [letters, total] = *page; }
//   spools.RemoveStale({"gw-1"});                       // after a reload
//
// Thread-safe.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/base/error.h"
#include "service/spool/spool.h"

namespace service::spool {

class Directory {
 public:
  explicit Directory(Options options);

  // The spool of a gateway, opened on first use; a new name is recorded.
  Result<std::shared_ptr<Spool>> Get(std::string_view gatewayId, std::string_view gatewayName);
  // The gateway's spool when it is open already, else null (never opens one).
  std::shared_ptr<Spool> Find(std::string_view gatewayId);
  // Every spool file of the directory, open or not (the others are opened; a
  // file that cannot be opened is logged and left out).
  std::vector<std::shared_ptr<Spool>> All();

  // Dead letters over every spool whose gateway id or name is `gateway`
  // (empty: all), ordered by time, then paged; bodies cut to maxBody bytes.
  // Also the total count matching.
  Result<std::pair<std::vector<DeadLetter>, size_t>> DeadLetters(std::string_view gateway, size_t limit,
                                                                 size_t offset, size_t maxBody = SIZE_MAX);
  // Moves the dead letters of the matching spools back to their queues;
  // returns the total moved.
  Result<size_t> Replay(std::string_view gateway);
  Result<size_t> DeleteDeadLetters(std::string_view gateway);

  // Deletes the files of gateways not in liveIds whose last write is older
  // than maxAge, closing them first.
  void RemoveStale(const std::vector<std::string>& liveIds);

 private:
  std::vector<std::shared_ptr<Spool>> Matching(std::string_view gateway);

  const Options options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Spool>> open_;  // by file name
};

}  // namespace service::spool
