#pragma once
// A read-write lock in which a waiting writer holds back new readers, so that
// subscribing or evicting is not starved by a steady stream of publishes.
// (std::shared_mutex on glibc prefers readers.)
#include <condition_variable>
#include <mutex>

namespace service::pubsub {

class WriterPreferringRwLock {
 public:
  void lock() {
    std::unique_lock l(m_);
    ++writers_waiting_;
    cv_.wait(l, [&] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writing_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
  }
  // Takes a shared hold only if no writer holds or waits for the lock.
  bool try_lock_shared() {
    std::lock_guard l(m_);
    if (writing_ || writers_waiting_ != 0) return false;
    ++readers_;
    return true;
  }
  int writers_waiting() const {
    std::lock_guard l(m_);
    return writers_waiting_;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(m_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writing_ = false;
};

}  // namespace service::pubsub
