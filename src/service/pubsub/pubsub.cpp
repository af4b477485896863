/*
 * Publish walks the subscribers under the publisher's shared lock and either runs a sink on the
 * spot or calls Offer, which queues the message or lists it to wait under that subscriber's own
 * mutex. No timer expires waiting messages: SettleLocked does it, run by the next offer, pop or
 * Stats call. Readers drain through PopLocked, which settles before and after taking a message.
 * Filters, sinks and ready callbacks run inside Publish while the shared lock is held, so they
 * must not subscribe, evict or close on the same publisher: that would wait for their own caller.
 */
#include "service/pubsub/pubsub.h"

#include <shared_mutex>

namespace service::pubsub {

Subscriber::Subscriber(std::size_t capacity, std::chrono::nanoseconds timeout,
                       std::shared_ptr<DeliveryStats> stats, std::function<void()> ready)
    : capacity_(capacity),
      timeout_(timeout),
      stats_(stats ? std::move(stats) : std::make_shared<DeliveryStats>()),
      ready_(std::move(ready)) {}

// Needs m_ held. With capacity 2, one message queued and deadlines 10, 20 and 30 waiting, a call
// at 10 drops the first (a deadline equal to now has passed), queues the second and stops at the
// third. Stopping there is enough, as later deadlines are no earlier.
void Subscriber::SettleLocked(Clock::time_point now) {
  while (!waiting_.empty()) {
    if (waiting_.front().deadline <= now) {
      waiting_.pop_front();
      stats_->dropped.fetch_add(1, std::memory_order_relaxed);
    } else if (queue_.size() < capacity_) {
      queue_.push_back(std::move(waiting_.front().message));
      waiting_.pop_front();
      stats_->accepted.fetch_add(1, std::memory_order_relaxed);
    } else {
      break;
    }
  }
}

std::optional<DataMessage> Subscriber::PopLocked() {
  SettleLocked(Clock::now());
  // After settling, messages can wait beside an empty queue only when capacity_ is 0.
  if (queue_.empty() && !waiting_.empty()) {
    // A queue without capacity: a waiting message goes straight to the reader.
    DataMessage m = std::move(waiting_.front().message);
    waiting_.pop_front();
    stats_->accepted.fetch_add(1, std::memory_order_relaxed);
    return m;
  }
  if (queue_.empty()) return std::nullopt;
  DataMessage m = std::move(queue_.front());
  queue_.pop_front();
  SettleLocked(Clock::now());  // the room just made goes to the first that waits
  return m;
}

std::optional<DataMessage> Subscriber::Receive() {
  std::unique_lock lock(m_);
  while (true) {
    // Counted under the lock that wait releases, so Offer either sees this reader or has already
    // left a message the predicate finds.
    ++readers_;
    readable_.wait(lock, [&] { return ReadableLocked(); });
    --readers_;
    // Popping before looking at closed_ lets the reader drain what was queued before the close.
    if (auto m = PopLocked()) return m;
    if (closed_) return std::nullopt;
    // Only expired messages were waiting: wait again.
  }
}

std::optional<DataMessage> Subscriber::Receive(const Context& ctx) {
  {
    std::lock_guard lock(m_);
    if (ctx.Done()) return std::nullopt;
    if (!queue_.empty()) return PopLocked();  // no waiting: nothing to register
  }
  // The end of ctx wakes the reader after taking the queue's lock, so it
  // cannot slip in between the reader's check and its wait. (Registered
  // without the lock held: for a context already ended it runs right here.)
  std::stop_callback on_end(ctx.Token(), [this] {
    { std::lock_guard l(m_); }
    readable_.notify_all();
  });
  // Declared after on_end so that it is released first: the callback's destructor waits for a
  // callback running on another thread, and that one needs m_.
  std::unique_lock lock(m_);
  while (true) {
    ++readers_;
    readable_.wait(lock, [&] { return ReadableLocked() || ctx.Done(); });
    --readers_;
    // An ended context wins over a readable message, which stays queued.
    if (ctx.Done()) return std::nullopt;
    if (auto m = PopLocked()) return m;
    if (closed_) return std::nullopt;
  }
}

std::optional<DataMessage> Subscriber::TryReceive() {
  std::lock_guard lock(m_);
  return PopLocked();
}

std::size_t Subscriber::Size() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

std::size_t Subscriber::Waiting() const {
  std::lock_guard lock(m_);
  return waiting_.size();
}

bool Subscriber::Closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

const DeliveryStats& Subscriber::Stats() {
  std::lock_guard lock(m_);
  SettleLocked(Clock::now());
  return *stats_;
}

void Subscriber::Offer(const DataMessage& m) {
  bool wake = false;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    const auto now = Clock::now();
    SettleLocked(now);
    // Anything still waiting after the settle means the queue is full, so a new message never
    // overtakes an older one.
    if (waiting_.empty() && queue_.size() < capacity_) {
      queue_.push_back(m);
      stats_->accepted.fetch_add(1, std::memory_order_relaxed);
      wake = readers_ > 0;
    } else {
      waiting_.push_back(Pending{m, now + timeout_});
      // A queue without capacity hands over to a reader that is there.
      wake = capacity_ == 0 && readers_ > 0;
    }
  }
  // Notified after the unlock, so the woken reader does not run straight into a held mutex.
  if (wake) readable_.notify_one();
  if (ready_) ready_();
}

void Subscriber::Close() {
  {
    std::lock_guard lock(m_);
    // A repeated close stops here, so it neither counts drops twice nor calls ready_ again.
    if (closed_) return;
    closed_ = true;
    // Only waiting messages are lost; queue_ is left for the reader.
    stats_->dropped.fetch_add(waiting_.size(), std::memory_order_relaxed);
    waiting_.clear();
  }
  readable_.notify_all();
  if (ready_) ready_();
}

Publisher::Publisher(std::chrono::nanoseconds timeout, std::size_t buffer)
    : timeout_(timeout), buffer_(buffer) {}

Publisher::~Publisher() = default;

SubscriberPtr Publisher::Subscribe() { return SubscribeTopic(nullptr); }

SubscriberPtr Publisher::SubscribeTopic(TopicFunc topic, std::shared_ptr<DeliveryStats> stats,
                                        std::function<void()> ready) {
  auto sub = std::make_shared<Subscriber>(buffer_, timeout_, std::move(stats), std::move(ready));
  std::unique_lock lock(m_);
  subscribers_.emplace(sub.get(), Entry{sub, std::move(topic), nullptr});
  return sub;
}

SubscriberPtr Publisher::SubscribeSink(TopicFunc topic, SinkFunc sink,
                                      std::shared_ptr<DeliveryStats> stats) {
  // Publish never offers to an entry with a sink, so this queue stays empty and serves as the
  // handle for Evict and the holder of the counters.
  auto sub = std::make_shared<Subscriber>(0, timeout_, std::move(stats));
  std::unique_lock lock(m_);
  subscribers_.emplace(sub.get(), Entry{sub, std::move(topic), std::move(sink)});
  return sub;
}

void Publisher::Evict(const SubscriberPtr& sub) {
  if (!sub) return;
  // The exclusive lock waits for running Publish calls to finish, which is why no sink call can
  // follow the return.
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
  for (const auto& [ptr, entry] : subscribers_) {
    if (entry.topic && !entry.topic(v)) continue;
    if (!entry.sink) {
      entry.sub->Offer(v);
      continue;
    }
    // A throwing sink costs only its own delivery; the loop goes on to the remaining subscribers.
    try {
      entry.sink(v);
      entry.sub->stats()->accepted.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
      entry.sub->stats()->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace service::pubsub
