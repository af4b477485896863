#pragma once
// The send loop's epoll set: the sockets libcurl asks to be watched, an
// eventfd that wakes the loop, and a timerfd that wakes it at a time. Watch
// and the connecting sockets are the driving thread's; WakeAt and
// CancelWakeUnless are called under the loop's lock; Wake is for any thread,
// and Wait is the loop's own.
//
//   EventSet events;
//   events.Watch(fd, CURL_POLL_IN);           // from libcurl's socket callback
//   for (curl_socket_t fd : events.Connecting()) TryOnce(fd);
//   events.WatchConnecting();                 // what still connects goes into the set
//   int n = events.Wait(ready, capacity, timeout_ms);
//   events.Wake();                            // from another thread
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <sys/epoll.h>

namespace srv::detail {

class EventSet {
 public:
  using Clock = std::chrono::steady_clock;

  EventSet();
  ~EventSet();
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;

  // All three descriptors could be made.
  bool Ready() const { return epoll_ >= 0 && wake_ >= 0 && timer_ >= 0; }

  // libcurl's socket callback: what (CURL_POLL_*) to wait for on s. A new
  // socket that waits to be writable is mostly a connection being made; it
  // is kept out of the set until WatchConnecting, so that the driver can try
  // it once first (on loopback and near endpoints it stands before connect()
  // returns, and a writable socket in the set would wake the sleeping loop
  // at once for nothing).
  void Watch(curl_socket_t s, int what);
  // The sockets kept out since the last WatchConnecting.
  std::vector<curl_socket_t> Connecting() const;
  // Puts the sockets kept out into the set, with what they still wait for.
  void WatchConnecting();

  // Any thread: makes Wait return.
  void Wake() const;
  // Makes Wait return at `at` (a steady_clock time) unless it returns
  // earlier; replaces the time set before.
  void WakeAt(Clock::time_point at);
  // Cancels WakeAt unless it is set for exactly `keep`.
  void CancelWakeUnless(std::optional<Clock::time_point> keep);

  // Waits up to timeout_ms (-1: no limit) and fills ready with the sockets
  // that are; the wake-ups are taken and left out. Returns their number.
  int Wait(epoll_event* ready, int capacity, int timeout_ms);

 private:
  bool Add(curl_socket_t s, uint32_t events);

  int epoll_ = -1;
  int wake_ = -1;   // eventfd
  int timer_ = -1;  // timerfd on CLOCK_MONOTONIC, the clock of steady_clock
  std::optional<Clock::time_point> timer_at_;
  std::unordered_map<curl_socket_t, uint32_t> watched_;     // in the set, with their events
  std::unordered_map<curl_socket_t, uint32_t> connecting_;  // kept out (see Watch)
};

}  // namespace srv::detail
