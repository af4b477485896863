#pragma once
// What a gateway's recent figures say about how it sends: the engine's
// cumulative counts turned into a rate over about the last minute, and the
// advice the status page shows.
//
//   OfferedWindow window;                       // one per process, lives with the registry
//   auto recent = window.Update(g.name, g.accepted + g.dropped, g.dropped, steady_clock::now());
//   g.offeredPerSecond = recent.offeredPerSecond;
//   g.recentDropped = recent.dropped;
//   for (const auto& note : SendingNotes(g)) show(note);
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/metrics/figures.h"

namespace service::metrics {

class OfferedWindow {
 public:
  using Clock = std::chrono::steady_clock;
  struct Recent {
    double offeredPerSecond = 0;  // 0 until a second has been seen
    uint64_t dropped = 0;
  };
  // Takes the gateway's counts now and answers for the time since the oldest
  // sample of the last minute. Keeps at most one sample a second per gateway.
  Recent Update(const std::string& name, uint64_t offered, uint64_t dropped, Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t offered, dropped;
  };
  std::mutex mu_;
  std::map<std::string, std::deque<Sample>> samples_;
};

// For a gateway that dropped in the last minute: the requests in flight its
// rate and mean send time call for (rate × latency, rounded up, at least
// one more than it has); 0 otherwise or while that is unknown.
int64_t NeededConcurrency(const GatewaySnapshot& g);

// Short remarks on how the gateway sends, for the status page: the
// concurrency it needs, and the TLS handshake each payload pays without
// kept-alive connections.
std::vector<std::string> SendingNotes(const GatewaySnapshot& g);

}  // namespace service::metrics
