#pragma once
// The in-process publisher: fans data messages out to subscribers, each with a
// bounded queue. A delivery to a full queue waits at most the publish timeout
// for room and then drops the message for that subscriber only, so one slow
// reader cannot hold the others up for long.
//
//   Publisher pub(std::chrono::milliseconds(100), 10);
//   auto sub = pub.SubscribeTopic([](const DataMessage& m) { return m.Uid == "u1"; });
//   pub.Publish(message);                 // returns when every delivery ended
//   while (auto m = sub->Receive(ctx)) {  // nullopt: evicted and drained, or ctx ended
//     ...
//   }
//   pub.Evict(sub);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "service/base/context.h"
#include "service/model/data.h"
#include "service/pubsub/rw_lock.h"

namespace service::pubsub {

using model::DataMessage;

// A filter over data messages: true lets the message through to its
// subscriber. An empty TopicFunc lets everything through.
using TopicFunc = std::function<bool(const DataMessage&)>;

namespace detail {
// Wakes publishers waiting for room when any subscriber's reader takes a
// message; shared by the subscribers of one publisher.
struct RoomSignal {
  std::mutex m;
  std::condition_variable cv;
  unsigned long long generation = 0;  // bumped on every take while someone waits
  std::atomic<int> waiters{0};
  void Notify();
};
}  // namespace detail

// A bounded first-in-first-out queue of data messages, written by the
// publisher and read by one consumer. Once closed, its reader sees the end of
// the queue after the queued messages.
class Subscriber {
 public:
  Subscriber(std::size_t capacity, std::shared_ptr<detail::RoomSignal> room);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Blocks for the next message; nullopt at the end of the queue.
  std::optional<DataMessage> Receive();
  // As Receive, but also returns nullopt once ctx has ended.
  std::optional<DataMessage> Receive(const Context& ctx);
  // The next message if one is queued.
  std::optional<DataMessage> TryReceive();

  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }
  bool Closed() const;

 private:
  friend class Publisher;
  enum class Push { Done, Full };
  // Queues m if there is room (a closed queue drops it).
  Push TryPush(const DataMessage& m);
  void Close();
  std::optional<DataMessage> PopLocked(std::unique_lock<std::mutex>& lock);
  void BeginWait(std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  std::shared_ptr<detail::RoomSignal> room_;
  mutable std::mutex m_;
  std::condition_variable_any readable_;
  std::deque<DataMessage> queue_;
  std::size_t waiting_readers_ = 0;
  bool closed_ = false;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

class Publisher {
 public:
  // timeout: how long one delivery waits for room; buffer: the capacity of
  // every queue made from now on.
  Publisher(std::chrono::nanoseconds timeout, std::size_t buffer);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // SubscribeTopic without a filter.
  SubscriberPtr Subscribe();
  // A new queue registered with the filter; waits for running publishes.
  SubscriberPtr SubscribeTopic(TopicFunc topic);
  // Removes sub and closes it; waits for running publishes. A subscriber
  // that is not registered is only closed.
  void Evict(const SubscriberPtr& sub);
  // Delivers v to every subscriber whose filter accepts it; returns when
  // every delivery has been made or dropped (at most about timeout).
  void Publish(const DataMessage& v);
  // Removes and closes every subscriber.
  void Close();

  std::size_t SubscriberCount() const;

 private:
  struct Entry {
    SubscriberPtr sub;
    TopicFunc topic;
  };

  const std::chrono::nanoseconds timeout_;
  const std::size_t buffer_;
  std::shared_ptr<detail::RoomSignal> room_;
  mutable WriterPreferringRwLock m_;
  std::map<const Subscriber*, Entry> subscribers_;
};

}  // namespace service::pubsub
