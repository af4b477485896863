#include "service/pubsub/pubsub.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace service::pubsub {

void detail::RoomWaiter::Wake() {
  {
    std::lock_guard l(m);
    woken = true;
  }
  cv.notify_one();
}

Subscriber::Subscriber(std::size_t capacity) : capacity_(capacity) {}

bool Subscriber::HasRoomLocked() const {
  // Waiting readers make room too (they matter for a queue of capacity 0).
  return !closed_ && (queue_.size() < capacity_ || queue_.size() < waiting_readers_);
}

// The wake happens under the queue's lock: a woken publish still has to come
// back here (to push, or to stop waiting) before it may end and take its
// waiter with it, so the waiter outlives the wake.
void Subscriber::WakeOneLocked() {
  if (room_waiters_.empty() || !HasRoomLocked()) return;
  detail::RoomWaiter* next = room_waiters_.front();
  room_waiters_.pop_front();
  next->Wake();
}

std::optional<DataMessage> Subscriber::PopLocked(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return std::nullopt;
  DataMessage m = std::move(queue_.front());
  queue_.pop_front();
  WakeOneLocked();
  lock.unlock();
  return m;
}

void Subscriber::BeginWaitLocked() {
  ++waiting_readers_;
  if (queue_.empty() && capacity_ == 0) {
    // A queue without capacity takes a message only while a reader waits.
    WakeOneLocked();
  }
}

std::optional<DataMessage> Subscriber::Receive() {
  std::unique_lock lock(m_);
  BeginWaitLocked();
  readable_.wait(lock, [&] { return !queue_.empty() || closed_; });
  --waiting_readers_;
  return PopLocked(lock);
}

std::optional<DataMessage> Subscriber::Receive(const Context& ctx) {
  std::unique_lock lock(m_);
  BeginWaitLocked();
  readable_.wait(lock, ctx.Token(), [&] { return !queue_.empty() || closed_; });
  --waiting_readers_;
  if (ctx.Done()) return std::nullopt;
  return PopLocked(lock);
}

std::optional<DataMessage> Subscriber::TryReceive() {
  std::unique_lock lock(m_);
  return PopLocked(lock);
}

std::size_t Subscriber::Size() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

bool Subscriber::Closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

Subscriber::Push Subscriber::TryPush(const DataMessage& m, detail::RoomWaiter* waiter) {
  {
    std::lock_guard lock(m_);
    if (closed_) return Push::Done;
    auto listed = waiter ? std::find(room_waiters_.begin(), room_waiters_.end(), waiter)
                         : room_waiters_.end();
    if (!HasRoomLocked()) {
      if (waiter && listed == room_waiters_.end()) room_waiters_.push_back(waiter);
      return Push::Full;
    }
    // Done with this queue: it must not wake the waiter later.
    if (listed != room_waiters_.end()) room_waiters_.erase(listed);
    queue_.push_back(m);
  }
  readable_.notify_one();
  return Push::Done;
}

void Subscriber::StopWaiting(detail::RoomWaiter* waiter) {
  std::unique_lock lock(m_);
  auto it = std::find(room_waiters_.begin(), room_waiters_.end(), waiter);
  if (it != room_waiters_.end()) {
    room_waiters_.erase(it);
    return;
  }
  WakeOneLocked();
}

void Subscriber::Close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
    // A closed queue takes (and drops) everything.
    for (auto* w : room_waiters_) w->Wake();
    room_waiters_.clear();
  }
  readable_.notify_all();
}

Publisher::Publisher(std::chrono::nanoseconds timeout, std::size_t buffer)
    : timeout_(timeout), buffer_(buffer) {}

Publisher::~Publisher() = default;

SubscriberPtr Publisher::Subscribe() { return SubscribeTopic(nullptr); }

SubscriberPtr Publisher::SubscribeTopic(TopicFunc topic) {
  auto sub = std::make_shared<Subscriber>(buffer_);
  std::unique_lock lock(m_);
  subscribers_.emplace(sub.get(), Entry{sub, std::move(topic)});
  return sub;
}

void Publisher::Evict(const SubscriberPtr& sub) {
  if (!sub) return;
  std::unique_lock lock(m_);
  subscribers_.erase(sub.get());
  sub->Close();
}

void Publisher::Close() {
  std::unique_lock lock(m_);
  for (auto& [ptr, entry] : subscribers_) entry.sub->Close();
  subscribers_.clear();
}

std::size_t Publisher::SubscriberCount() const {
  std::shared_lock lock(m_);
  return subscribers_.size();
}

void Publisher::Publish(const DataMessage& v) {
  std::shared_lock lock(m_);
  // First every queue with room takes the message at once; the full ones are
  // then retried together, each time a reader makes room, until one deadline.
  std::vector<Subscriber*> full;
  for (const auto& [ptr, entry] : subscribers_) {
    if (entry.topic && !entry.topic(v)) continue;
    if (entry.sub->TryPush(v) == Subscriber::Push::Full) full.push_back(entry.sub.get());
  }
  if (full.empty()) return;

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  detail::RoomWaiter waiter;
  while (true) {
    std::erase_if(full, [&](Subscriber* s) {
      return s->TryPush(v, &waiter) == Subscriber::Push::Done;
    });
    if (full.empty()) break;
    std::unique_lock l(waiter.m);
    if (!waiter.cv.wait_until(l, deadline, [&] { return waiter.woken; })) break;
    waiter.woken = false;
  }
  // What is still in full is dropped for those subscribers.
  for (Subscriber* s : full) s->StopWaiting(&waiter);
}

}  // namespace service::pubsub
