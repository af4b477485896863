#include "srv/event_set.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace srv::detail {

namespace {

uint32_t EpollEvents(int what) {
  return ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

EventSet::EventSet() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  for (int* fd : {&wake_, &timer_}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = *fd;
    if (epoll_ < 0 || *fd < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, *fd, &e) != 0) CloseFd(*fd);
  }
}

EventSet::~EventSet() {
  CloseFd(timer_);
  CloseFd(wake_);
  CloseFd(epoll_);
}

bool EventSet::Add(curl_socket_t s, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = s;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &e) != 0) return false;
  watched_[s] = events;
  return true;
}

void EventSet::Watch(curl_socket_t s, int what) {
  const uint32_t events = EpollEvents(what);
  if (auto c = connecting_.find(s); c != connecting_.end()) {
    if (what == CURL_POLL_REMOVE) {
      connecting_.erase(c);
    } else {
      c->second = events;
    }
    return;
  }
  auto it = watched_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == watched_.end()) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr);
    watched_.erase(it);
    return;
  }
  if (it == watched_.end()) {
    if (events & EPOLLOUT) {
      connecting_.emplace(s, events);
    } else {
      // A socket that cannot be watched ends by its transfer's time limit.
      Add(s, events);
    }
    return;
  }
  if (it->second == events) return;
  epoll_event e{};
  e.events = events;
  e.data.fd = s;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, s, &e) == 0) {
    it->second = events;
    return;
  }
  // Gone from the set (closed without a word and its number taken again): anew.
  watched_.erase(it);
  Add(s, events);
}

std::vector<curl_socket_t> EventSet::Connecting() const {
  std::vector<curl_socket_t> fds;
  fds.reserve(connecting_.size());
  for (const auto& [fd, events] : connecting_) fds.push_back(fd);
  return fds;
}

void EventSet::WatchConnecting() {
  for (const auto& [fd, events] : std::exchange(connecting_, {})) Add(fd, events);
}

void EventSet::Wake() const {
  const uint64_t one = 1;
  // A full counter (never, in practice) wakes the loop just the same.
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

void EventSet::WakeAt(Clock::time_point at) {
  // Set for that time and not yet come: it has not fired.
  if (timer_at_ == at && at > Clock::now()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec spec{};
  // Zero would disarm: a time already past is one nanosecond after the epoch.
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
    timer_at_ = at;
  } else {
    Wake();  // cannot wait for the time: look now
  }
}

void EventSet::CancelWakeUnless(std::optional<Clock::time_point> keep) {
  if (!timer_at_ || timer_at_ == keep) return;
  itimerspec none{};
  timerfd_settime(timer_, 0, &none, nullptr);
  timer_at_.reset();
}

int EventSet::Wait(epoll_event* ready, int capacity, int timeout_ms) {
  int n = epoll_wait(epoll_, ready, capacity, timeout_ms);
  if (n < 0) return 0;  // EINTR: the caller looks again
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = ready[i].data.fd;
    if (fd == wake_ || fd == timer_) {
      uint64_t count = 0;
      [[maybe_unused]] auto r = read(fd, &count, sizeof count);
      continue;
    }
    ready[kept++] = ready[i];
  }
  return kept;
}

}  // namespace srv::detail
