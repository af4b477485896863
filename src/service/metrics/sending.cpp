/*
 * Turns cumulative counts of offered and dropped messages into figures for about the last minute,
 * then into advice on how a gateway sends. Update keeps a short history of samples per gateway
 * name and measures the present counts against the oldest one kept. Its results reach the other
 * functions through the snapshot: the caller stores them in offeredPerSecond and recentDropped,
 * which NeededConcurrency combines with the snapshot's mean send time. SendingNotes words the
 * result, so the snapshot has to be filled in first; with both fields left at zero there is no
 * concurrency advice.
 */
#include "service/metrics/sending.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace service::metrics {

namespace {
// About the same span as the kRecentSlots slots of 10 s behind recentMeanSendSeconds, so the rate
// and the mean that NeededConcurrency multiplies describe the same period.
constexpr auto kWindow = std::chrono::seconds(60);
}  // namespace

// Both counts must be running totals, since the result is a difference against an earlier sample.
// Polled every 2 s with 100 more messages each time, the front sample ends up 60 s old and 3000
// messages behind, which gives 50 per second. After a long pause between calls the last two
// samples still stay, so the rate then averages over the whole pause.
OfferedWindow::Recent OfferedWindow::Update(const std::string& name, uint64_t offered,
                                            uint64_t dropped, Clock::time_point now) {
  // Held to the end, because the deque and the reference into it are used until the result is
  // computed.
  std::lock_guard lock(mu_);
  // The first call for a name creates its empty history here.
  auto& samples = samples_[name];
  // A call within a second of the last sample adds none, but its counts are still compared with
  // the front sample below, so the answer stays current while frequent callers cannot grow the
  // deque.
  if (samples.empty() || now - samples.back().at >= std::chrono::seconds(1)) {
    samples.push_back({now, offered, dropped});
  }
  // The oldest sample kept is the newest one at least a minute old.
  while (samples.size() > 2 && now - samples[1].at >= kWindow) samples.pop_front();
  Recent recent;
  // Taken only after the trimming above, as pop_front would leave a reference to a removed element
  // dangling. On the first call this is the sample just added, so the rate and the drops both come
  // out as 0.
  const Sample& from = samples.front();
  const double seconds = std::chrono::duration<double>(now - from.at).count();
  // Under a second the quotient would be erratic, or a division by zero on the first call. A total
  // lower than the sampled one would wrap around in the unsigned subtraction, so the rate stays 0
  // then.
  if (seconds >= 1 && offered >= from.offered) {
    recent.offeredPerSecond = static_cast<double>(offered - from.offered) / seconds;
  }
  // Needs no minimum time span, unlike the rate, but has the same guard against unsigned
  // wrap-around.
  if (dropped >= from.dropped) recent.dropped = dropped - from.dropped;
  return recent;
}

// Arrival rate times time per send is the average number of requests in flight. At 50 messages per
// second and 0.25 s per send that is 12.5, rounded up to 13.
int64_t NeededConcurrency(const GatewaySnapshot& g) {
  // Without drops the present setting keeps up, and a zero rate or mean means there is nothing to
  // calculate from.
  if (g.recentDropped == 0 || g.offeredPerSecond <= 0 || g.recentMeanSendSeconds <= 0) return 0;
  const double needed = std::ceil(g.offeredPerSecond * g.recentMeanSendSeconds);
  constexpr double kShown = 1'000'000;  // beyond this the figure means nothing
  // The cap is applied while the value is still a double, because converting one beyond the range
  // of int64_t is undefined. Drops show that the present setting falls short even where the
  // averages say otherwise: a result of 13 with a concurrency of 20 becomes 21.
  return std::max<int64_t>(static_cast<int64_t>(std::min(needed, kShown)), g.concurrency + 1);
}

// The two remarks are independent, so the list may hold none, one or both, with the concurrency
// advice first.
std::vector<std::string> SendingNotes(const GatewaySnapshot& g) {
  std::vector<std::string> notes;
  if (const int64_t needed = NeededConcurrency(g); needed > 0) {
    // The rate and mean are rounded for display only; the advice was worked out from the unrounded
    // values. The example above reads 50 msg/s × 250 ms, 13.
    notes.push_back(fmt::format(
        "dropping: {:.0f} msg/s × {:.0f} ms per send calls for gateway.concurrency = {} (now {})",
        g.offeredPerSecond, g.recentMeanSendSeconds * 1000, needed, g.concurrency));
  }
  // Plain http has no handshake to save, so it gets no remark even without keep-alive.
  if (g.https && !g.keepAlive) {
    notes.push_back(
        "each payload pays a TLS handshake on a fresh connection: gateway.keepAlive keeps "
        "connections between payloads");
  }
  return notes;
}

}  // namespace service::metrics
