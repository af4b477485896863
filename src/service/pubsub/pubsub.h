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
// A publish waiting for room in one or more full queues. Each full queue
// lists its waiters in arrival order, and a reader that takes a message wakes
// only the first of them: one free place, one woken publisher.
struct RoomWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  void Wake();
};
}  // namespace detail

// A bounded first-in-first-out queue of data messages, written by the
// publisher and read by one consumer. Once closed, its reader sees the end of
// the queue after the queued messages.
class Subscriber {
 public:
  explicit Subscriber(std::size_t capacity);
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
  // Queues m if there is room (a closed queue drops it). When the queue is
  // full and waiter is given, the waiter is listed to be woken for room.
  Push TryPush(const DataMessage& m, detail::RoomWaiter* waiter = nullptr);
  // Takes waiter off the list. A waiter that was woken for room it did not
  // use passes the wake on to the next one.
  void StopWaiting(detail::RoomWaiter* waiter);
  void Close();
  std::optional<DataMessage> PopLocked(std::unique_lock<std::mutex>& lock);
  void BeginWaitLocked();
  bool HasRoomLocked() const;
  // Wakes the first waiting publisher if there is room.
  void WakeOneLocked();

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any readable_;
  std::deque<DataMessage> queue_;
  std::deque<detail::RoomWaiter*> room_waiters_;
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
  mutable WriterPreferringRwLock m_;
  std::map<const Subscriber*, Entry> subscribers_;
};

}  // namespace service::pubsub
