#include "service/pubsub/pubsub.h"

#include <shared_mutex>
#include <vector>

namespace service::pubsub {

void detail::RoomSignal::Notify() {
  if (waiters.load() == 0) return;
  {
    std::lock_guard l(m);
    ++generation;
  }
  cv.notify_all();
}

Subscriber::Subscriber(std::size_t capacity, std::shared_ptr<detail::RoomSignal> room)
    : capacity_(capacity), room_(std::move(room)) {}

std::optional<DataMessage> Subscriber::PopLocked(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return std::nullopt;
  DataMessage m = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  room_->Notify();
  return m;
}

void Subscriber::BeginWait(std::unique_lock<std::mutex>& lock) {
  ++waiting_readers_;
  if (queue_.empty() && capacity_ == 0) {
    // A queue without capacity takes a message only while a reader waits.
    lock.unlock();
    room_->Notify();
    lock.lock();
  }
}

std::optional<DataMessage> Subscriber::Receive() {
  std::unique_lock lock(m_);
  BeginWait(lock);
  readable_.wait(lock, [&] { return !queue_.empty() || closed_; });
  --waiting_readers_;
  return PopLocked(lock);
}

std::optional<DataMessage> Subscriber::Receive(const Context& ctx) {
  std::unique_lock lock(m_);
  BeginWait(lock);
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

Subscriber::Push Subscriber::TryPush(const DataMessage& m) {
  {
    std::lock_guard lock(m_);
    if (closed_) return Push::Done;
    // Waiting readers make room too (they matter for a queue of capacity 0).
    if (queue_.size() >= capacity_ && queue_.size() >= waiting_readers_) return Push::Full;
    queue_.push_back(m);
  }
  readable_.notify_one();
  return Push::Done;
}

void Subscriber::Close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  readable_.notify_all();
}

Publisher::Publisher(std::chrono::nanoseconds timeout, std::size_t buffer)
    : timeout_(timeout), buffer_(buffer), room_(std::make_shared<detail::RoomSignal>()) {}

Publisher::~Publisher() = default;

SubscriberPtr Publisher::Subscribe() { return SubscribeTopic(nullptr); }

SubscriberPtr Publisher::SubscribeTopic(TopicFunc topic) {
  auto sub = std::make_shared<Subscriber>(buffer_, room_);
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
  detail::RoomSignal& room = *room_;
  room.waiters.fetch_add(1);
  while (!full.empty()) {
    unsigned long long seen;
    {
      std::lock_guard l(room.m);
      seen = room.generation;
    }
    std::erase_if(full, [&](Subscriber* s) { return s->TryPush(v) == Subscriber::Push::Done; });
    if (full.empty()) break;
    std::unique_lock l(room.m);
    if (!room.cv.wait_until(l, deadline, [&] { return room.generation != seen; })) break;
  }
  room.waiters.fetch_sub(1);
  // What is still in full is dropped for those subscribers.
}

}  // namespace service::pubsub
