#pragma once
// The in-process publisher: fans data messages out to subscribers, each with a
// bounded queue. Publishing never blocks: a message that finds a subscriber's
// queue full waits, in arrival order, on that subscriber's waiting list for
// at most the publish timeout; it enters the queue as the reader makes room,
// and is dropped for that subscriber only once its time is up. So one slow
// reader costs its own messages, never the publishing thread or the other
// subscribers, and what waits is bounded by the arrival rate times the
// timeout.
//
//   Publisher pub(std::chrono::milliseconds(100), 10);
//   auto stats = std::make_shared<DeliveryStats>();
//   auto sub = pub.SubscribeTopic([](const DataMessage& m) { return m.Uid == "u1"; }, stats);
//   pub.Publish(message);                 // returns at once
//   while (auto m = sub->Receive(ctx)) {  // nullopt: evicted and drained, or ctx ended
//     ...
//   }
//   pub.Evict(sub);
//   stats->dropped.load();                // messages lost to a full queue
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// Takes a message on the publishing thread (see Publisher::SubscribeSink).
using SinkFunc = std::function<void(const DataMessage&)>;

// What became of the messages offered to a subscriber. Counters only grow;
// several subscribers (one gateway's over successive builds) may share one.
struct DeliveryStats {
  std::atomic<uint64_t> accepted{0};  // entered the queue
  std::atomic<uint64_t> dropped{0};   // found no room in time, or the queue closed first
};

// A bounded first-in-first-out queue of data messages, written by the
// publisher and read by one consumer. Once closed, its reader sees the end of
// the queue after the queued messages.
class Subscriber {
 public:
  using Clock = std::chrono::steady_clock;

  // ready, when given, is called (without a lock held) after a message was
  // queued or listed to wait, and when the queue closes: a reader that does
  // not block in Receive learns there may be something to take.
  Subscriber(std::size_t capacity, std::chrono::nanoseconds timeout,
             std::shared_ptr<DeliveryStats> stats = nullptr, std::function<void()> ready = nullptr);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Blocks for the next message; nullopt at the end of the queue.
  std::optional<DataMessage> Receive();
  // As Receive, but also returns nullopt once ctx has ended.
  std::optional<DataMessage> Receive(const Context& ctx);
  // The next message if one is queued.
  std::optional<DataMessage> TryReceive();

  // Messages in the queue, and messages waiting for room.
  std::size_t Size() const;
  std::size_t Waiting() const;
  std::size_t Capacity() const { return capacity_; }
  bool Closed() const;
  // The counters, after dropping what has waited past its time.
  const DeliveryStats& Stats();

 private:
  friend class Publisher;
  const std::shared_ptr<DeliveryStats>& stats() const { return stats_; }
  struct Pending {
    DataMessage message;
    Clock::time_point deadline;
  };
  // Queues m, or lists it to wait for room; a closed queue drops it.
  void Offer(const DataMessage& m);
  void Close();
  // Drops the waiting messages whose time is up and moves the others into
  // the room there is.
  void SettleLocked(Clock::time_point now);
  bool ReadableLocked() const { return !queue_.empty() || !waiting_.empty() || closed_; }
  std::optional<DataMessage> PopLocked();

  const std::size_t capacity_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<DeliveryStats> stats_;
  const std::function<void()> ready_;
  mutable std::mutex m_;
  // A plain condition variable: a hand-over costs one wake and no lock of
  // the variable's own that the woken reader would have to fight for.
  std::condition_variable readable_;
  std::deque<DataMessage> queue_;
  std::deque<Pending> waiting_;  // in arrival order, so deadlines ascend
  std::size_t readers_ = 0;      // blocked in Receive
  bool closed_ = false;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

class Publisher {
 public:
  // timeout: how long a message waits for room in a full queue; buffer: the
  // capacity of every queue made from now on.
  Publisher(std::chrono::nanoseconds timeout, std::size_t buffer);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // SubscribeTopic without a filter.
  SubscriberPtr Subscribe();
  // A new queue registered with the filter; its deliveries are counted in
  // stats when given; ready as for Subscriber.
  SubscriberPtr SubscribeTopic(TopicFunc topic, std::shared_ptr<DeliveryStats> stats = nullptr,
                               std::function<void()> ready = nullptr);
  // A subscriber without a queue: every message its filter accepts goes to
  // sink at once, on the publishing thread, so nothing waits and nothing is
  // dropped. The sink must be quick and must never block; what it throws is
  // dropped with the message. Once Evict returns, sink is not called again.
  SubscriberPtr SubscribeSink(TopicFunc topic, SinkFunc sink,
                              std::shared_ptr<DeliveryStats> stats = nullptr);
  // Removes sub and closes it. A subscriber that is not registered is only
  // closed.
  void Evict(const SubscriberPtr& sub);
  // Offers v to every subscriber whose filter accepts it, and returns without
  // waiting for room anywhere.
  void Publish(const DataMessage& v);
  // Removes and closes every subscriber.
  void Close();

  std::size_t SubscriberCount() const;

 private:
  struct Entry {
    SubscriberPtr sub;
    TopicFunc topic;
    SinkFunc sink;  // set for a sink subscriber
  };

  const std::chrono::nanoseconds timeout_;
  const std::size_t buffer_;
  mutable WriterPreferringRwLock m_;
  std::map<const Subscriber*, Entry> subscribers_;
};

}  // namespace service::pubsub
