#include "service/gateway/gateway.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "service/gateway/lane.h"
#include "service/gateway/payload.h"
#include "service/gateway/payload_template.h"
#include "service/gateway/spooled.h"
#include "service/gateway/timers.h"
#include "service/gateway/thrown.h"
#include "service/gateway/value_cache.h"
#include "service/gateway/work_pool.h"
#include "service/logger/logger.h"

namespace service::gateway {

namespace {

using model::DataMessage;
using model::RealTimeDataList;

// A filter for the gateway's uids: the same bytes, letter case included. It
// runs for every message on the bus thread: a long list is looked up by hash.
pubsub::TopicFunc UidFilter(std::vector<std::string> uids) {
  constexpr size_t kScanned = 16;
  if (uids.size() <= kScanned) {
    return [uids = std::move(uids)](const DataMessage& m) {
      return std::find(uids.begin(), uids.end(), m.Uid) != uids.end();
    };
  }
  return [set = std::unordered_set<std::string>(uids.begin(), uids.end())](const DataMessage& m) {
    return set.contains(m.Uid);
  };
}

// A pipeline's template, parsed once; null, logged, when parsing threw
// (nothing to send with).
std::shared_ptr<const PayloadTemplate> ParseTemplate(const std::string& gatewayName,
                                                     const std::string& templateText) {
  try {
    return std::make_shared<const PayloadTemplate>(gatewayName, templateText);
  } catch (...) {
    logger::Error(fmt::format("网关 {} 启动错误: {}", gatewayName, Thrown(std::current_exception())));
    return nullptr;
  }
}

// Renders or encodes one payload; logs, counts and returns nothing on
// failure, a thrown exception included.
template <class Data, class Encode>
std::optional<std::string> MakePayload(const std::string& gatewayName,
                                       const PayloadTemplate& payloadTemplate, const Data& data,
                                       Encode encode, std::atomic<uint64_t>& renderErrors) {
  if (payloadTemplate.empty()) {
    try {
      return encode(data);
    } catch (...) {
      renderErrors.fetch_add(1, std::memory_order_relaxed);
      logger::Error(fmt::format("网关 {} 序列化错误: {}", gatewayName, Thrown(std::current_exception())));
      return std::nullopt;
    }
  }
  std::string failure;
  try {
    auto rendered = payloadTemplate.Render(data);
    if (rendered) return std::move(rendered).value();
    failure = rendered.error().text();
  } catch (...) {
    failure = Thrown(std::current_exception());
  }
  renderErrors.fetch_add(1, std::memory_order_relaxed);
  logger::Error(fmt::format("网关 {} 启动错误: {}", gatewayName, failure));
  return std::nullopt;
}

// The sends of one realtime pipeline: its lane under a lock, shared with the
// Done of every payload handed over, which may come on the sender's thread
// after the pipeline has ended.
struct Flow {
  Flow(std::string gatewayName, SendHandlerFunc sender, size_t limit, size_t perKey)
      : name(std::move(gatewayName)), handler(std::move(sender)), lane(limit, perKey) {}
  const std::string name;
  const SendHandlerFunc handler;
  std::mutex mu;
  std::condition_variable_any changed;  // a send has ended
  Lane lane;                            // guarded by mu
  // The pump waits for a send to end (no room, or its end waits for the
  // sends in flight); guarded by mu. Only then does a send's end wake it.
  bool stalled = false;
  // Told that a send has ended while the pump is stalled (a pipeline
  // without a thread of its own); set before the first payload is handed over.
  std::function<void()> wake;
};

void Dispatch(const std::shared_ptr<Flow>& flow, Payload payload);

// The Done of one payload: the first call ends its send in the lane and hands
// over the next payload of its key; later calls do nothing.
DoneFunc DoneFor(std::shared_ptr<Flow> flow, std::string key) {
  return [flow = std::move(flow), key = std::move(key),
          fired = std::make_shared<std::atomic<bool>>(false)] {
    if (fired->exchange(true)) return;
    std::optional<Payload> next;
    bool stalled = false;
    {
      std::lock_guard lock(flow->mu);
      next = flow->lane.Done(key);
      stalled = std::exchange(flow->stalled, false);
    }
    flow->changed.notify_all();
    if (next) Dispatch(flow, std::move(*next));
    if (stalled && flow->wake) flow->wake();
  };
}

// Hands a payload that is in flight in the lane to the sender. The sender
// reports its own failures; what it throws is logged here as a failed send,
// and the payload's send has ended.
void Dispatch(const std::shared_ptr<Flow>& flow, Payload payload) {
  DoneFunc done = DoneFor(flow, payload.orderKey);
  try {
    flow->handler(std::move(payload), done);
  } catch (...) {
    logger::Error(fmt::format("{} 向服务器发送数据错误: {}", flow->name, Thrown(std::current_exception())));
    done();
  }
}

// Puts a rendered payload into the pipeline's lane: it goes to the sender at
// once when its key has no send in flight and the lane has room, waits in
// the lane behind its key's send, or is dropped (and counted) when its key
// already has a full queue.
void Offer(const std::shared_ptr<Flow>& flow, pubsub::DeliveryStats& stats, Payload payload) {
  Lane::Pushed pushed;
  {
    std::lock_guard lock(flow->mu);
    pushed = flow->lane.Push(payload);
  }
  if (pushed == Lane::Pushed::Start) {
    Dispatch(flow, std::move(payload));
  } else if (pushed == Lane::Pushed::Dropped) {
    stats.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// A realtime pipeline driven by events instead of a thread of its own: a
// message arriving, a send ending and the context ending each wake it, and
// it never runs on two threads at once. A message that finds the pump idle
// and its lane with room is rendered and handed over right on the thread
// that delivered it (the bus thread), which spares a hand-over to another
// thread per message; a backlog, a send's end and the pipeline's end run on
// the engine's pool. It takes messages only while its lane has room (its
// credit) and ends once the context has ended and its sends in flight have
// ended.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(Context ctx, std::string name, std::shared_ptr<const PayloadTemplate> payloadTemplate,
       std::shared_ptr<Flow> flow, std::shared_ptr<pubsub::DeliveryStats> stats,
       std::shared_ptr<std::atomic<uint64_t>> renderErrors, WorkPool& pool)
      : ctx_(std::move(ctx)),
        name_(std::move(name)),
        template_(std::move(payloadTemplate)),
        flow_(std::move(flow)),
        stats_(std::move(stats)),
        renderErrors_(std::move(renderErrors)),
        pool_(pool) {}

  // Starts reading sub; finish runs once, on the pool, as the last step.
  // Wakes before Start (the subscriber's, as soon as it is registered) only
  // count: the first run is the one Start posts.
  void Start(pubsub::SubscriberPtr sub, std::function<void()> finish) {
    sub_ = std::move(sub);
    finish_ = std::move(finish);
    flow_->wake = Waker(shared_from_this());
    onEnd_.emplace(ctx_.Token(), Waker(shared_from_this()));
    Post();
  }

  // Any number of wakes while it runs make it run once more. here: an idle
  // pump may run on the caller's thread, for a few messages at most.
  void Wake(bool here = false) {
    if (pending_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    if (here) {
      RunHere();
    } else {
      Post();
    }
  }

  // For the lane and the context: wakes the pump on the pool, if it still exists.
  static std::function<void()> Waker(const std::shared_ptr<Pump>& pump) {
    return [weak = std::weak_ptr<Pump>(pump)] {
      if (auto self = weak.lock()) self->Wake();
    };
  }
  // For the subscriber: a message is ready (or the queue closed); an idle
  // pump takes it on the delivering thread.
  static std::function<void()> Arrivals(const std::shared_ptr<Pump>& pump) {
    return [weak = std::weak_ptr<Pump>(pump)] {
      if (auto self = weak.lock()) self->Wake(/*here=*/true);
    };
  }

 private:
  // Messages one run on the delivering thread takes at most: the publisher
  // waits for it, and so do the other gateways' messages.
  static constexpr size_t kHere = 4;

  void Post() {
    pool_.Post([self = shared_from_this()] { self->Run(); });
  }

  void Run() {
    uint64_t seen = pending_.load(std::memory_order_acquire);
    while (true) {
      try {
        Drain(/*here=*/false);
      } catch (...) {
        logger::Error(fmt::format("网关 {} 启动错误: {}", name_, Thrown(std::current_exception())));
      }
      const uint64_t left = pending_.fetch_sub(seen, std::memory_order_acq_rel) - seen;
      if (left == 0) return;
      seen = left;
    }
  }

  // One pass on the caller's thread; whatever it leaves (a backlog, wakes
  // that came meanwhile, the end) goes on in a run on the pool, which takes
  // over this run's wakes.
  void RunHere() {
    const uint64_t seen = pending_.load(std::memory_order_acquire);
    bool rest = false;
    try {
      rest = Drain(/*here=*/true);
    } catch (...) {
      logger::Error(fmt::format("网关 {} 启动错误: {}", name_, Thrown(std::current_exception())));
    }
    if (rest || pending_.fetch_sub(seen, std::memory_order_acq_rel) != seen) Post();
  }

  // Whether a message waits in the subscriber, or its queue has closed.
  bool Backlog() const { return sub_->Size() > 0 || sub_->Waiting() > 0 || sub_->Closed(); }

  // Takes messages while the lane has room and hands their payloads over.
  // here: a few messages at most and never the end; true when something is
  // left for the pool.
  bool Drain(bool here) {
    if (finished_) return false;
    size_t budget = here ? kHere : std::numeric_limits<size_t>::max();
    while (!ctx_.Done()) {
      {
        std::lock_guard lock(flow_->mu);
        if (!flow_->lane.HasRoom()) {
          // Only a message waiting for room needs a send's end to wake the
          // pump; without one, the next message does.
          flow_->stalled = Backlog();
          return false;
        }
      }
      if (budget == 0) return Backlog();
      auto message = sub_->TryReceive();
      if (!message) {
        if (!sub_->Closed()) return false;  // the next message wakes it
        break;
      }
      --budget;
      auto body = MakePayload(name_, *template_, *message, &EncodeDataMessage, *renderErrors_);
      if (!body) continue;
      Offer(flow_, *stats_, Payload{message->Uid, std::move(*body)});
    }
    if (here) return true;
    // The end: what waits behind a node's send is dropped; the sends in
    // flight complete or time out, and the pipeline is gone only after them.
    {
      std::lock_guard lock(flow_->mu);
      if (!flow_->lane.Cancelled()) {
        stats_->dropped.fetch_add(flow_->lane.Cancel(), std::memory_order_relaxed);
      }
      if (flow_->lane.InFlight() > 0) {
        flow_->stalled = true;  // the last send's end wakes it
        return false;
      }
    }
    finished_ = true;
    auto finish = std::move(finish_);
    finish();
    return false;
  }

  const Context ctx_;
  const std::string name_;
  const std::shared_ptr<const PayloadTemplate> template_;
  const std::shared_ptr<Flow> flow_;
  const std::shared_ptr<pubsub::DeliveryStats> stats_;
  const std::shared_ptr<std::atomic<uint64_t>> renderErrors_;
  WorkPool& pool_;
  pubsub::SubscriberPtr sub_;
  std::function<void()> finish_;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
  std::atomic<uint64_t> pending_{1};  // held by Start until its first run
  bool finished_ = false;  // touched by the run only, which never runs twice at once
};

// A batch run's payload: every value stored since the previous run, rendered
// or encoded; nothing (logged, counted) when that fails.
std::optional<std::string> RenderRun(const std::string& name, const PayloadTemplate& payloadTemplate,
                                     ValueCache& cache, std::atomic<uint64_t>& renderErrors) {
  try {
    const RealTimeDataList points = cache.TakeAll();
    return MakePayload(name, payloadTemplate, points, &EncodeDataPoints, renderErrors);
  } catch (...) {
    logger::Error(fmt::format("网关 {} 序列化错误: {}", name, Thrown(std::current_exception())));
    return std::nullopt;
  }
}

// Sends a batch run's payload and waits until its send has ended: a run
// lasts as long as its send, so the scheduler's runs of one job never
// overlap and due runs merge behind a slow endpoint.
void SendAndWait(const std::string& gatewayName, const SendHandlerFunc& handler, std::string body) {
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto ended = std::make_shared<Ended>();
  DoneFunc done = [ended] {
    {
      std::lock_guard lock(ended->mu);
      ended->ended = true;
    }
    ended->cv.notify_all();
  };
  try {
    handler(Payload{std::string(), std::move(body)}, done);
  } catch (...) {
    logger::Error(fmt::format("{} 向服务器发送数据错误: {}", gatewayName, Thrown(std::current_exception())));
    done();
  }
  std::unique_lock lock(ended->mu);
  ended->cv.wait(lock, [&] { return ended->ended; });
}

}  // namespace

namespace {
// The pool's threads render and hand over the realtime pipelines' payloads:
// a few, whatever the number of gateways.
size_t PoolThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4); }
}  // namespace

struct Gateway::Pipeline {
  std::function<void()> cancel;  // ends the pipeline's own context
  pubsub::SubscriberPtr sub;
  std::shared_ptr<void> pump;    // a pipeline without a thread of its own
  std::shared_ptr<SpooledPump> spooled;  // the same, of a spooled pipeline
  std::atomic<bool> done{false};
  std::jthread task;             // last: joined before the rest goes
};

std::unique_ptr<Gateway> Gateway::NewGateway(std::chrono::nanoseconds timeout, size_t bufferLen,
                                             Options options) {
  if (!options.apiClient) options.apiClient = api::v2::NewClient();
  return std::unique_ptr<Gateway>(new Gateway(timeout, bufferLen, std::move(options)));
}

Gateway::Gateway(std::chrono::nanoseconds timeout, size_t bufferLen, Options options)
    : apiClient_(std::move(options.apiClient)),
      bufferLen_(bufferLen),
      concurrency_(static_cast<size_t>(std::max<int64_t>(options.concurrency, 1))),
      pool_(std::make_unique<WorkPool>(PoolThreads())),
      timers_(std::make_unique<Timers>()),
      p_(timeout, bufferLen),
      c_(std::move(options.now), options.runScheduler),
      subscriber_(std::move(options.subscriber)) {}

Gateway::~Gateway() {
  std::list<std::unique_ptr<Pipeline>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(pipelines_);
  }
  for (auto& p : all) p->cancel();
  {
    // Each ends after its sends in flight (a pipeline on the pool has no task to join).
    std::unique_lock lock(mu_);
    pipelineEnded_.wait(lock, [&] {
      return std::all_of(all.begin(), all.end(), [](const auto& p) { return p->done.load(); });
    });
  }
  all.clear();  // joins each task
  c_.Stop();
}

Error Gateway::FindGateway(std::string_view gatewayType, api::v2::DecodeTarget* result) {
  if (Error err = apiClient_->FindGatewayByType(gatewayType, result)) {
    return err.Wrap("查询网关数据错误,");
  }
  return Error();
}

Error Gateway::ReceiveMQ(const Context& ctx, const std::vector<std::string>& uids) {
  std::shared_ptr<NodeSubscriber> subscriber;
  {
    std::lock_guard lock(mu_);
    subscriber = subscriber_;
  }
  if (!subscriber) return Error();
  return subscriber->Subscribe(ctx, uids, [this](const DataMessage& m) { p_.Publish(m); });
}

void Gateway::WaitCancellations() {
  std::shared_ptr<NodeSubscriber> subscriber;
  {
    std::lock_guard lock(mu_);
    subscriber = subscriber_;
  }
  if (subscriber) subscriber->WaitCancellations();
}

void Gateway::SetNodeSubscriber(std::shared_ptr<NodeSubscriber> subscriber) {
  std::lock_guard lock(mu_);
  subscriber_ = std::move(subscriber);
}

void Gateway::GatewayReceiveData(const Context& ctx, std::vector<std::string> uids,
                                 std::string gatewayName, std::string templateText,
                                 std::string messageType, int64_t interval,
                                 SendHandlerFunc handler) {
  SetUp(ctx, std::move(uids), std::move(gatewayName), std::move(templateText),
        std::move(messageType), interval, std::move(handler), /*ownThread=*/false);
}

void Gateway::SetUp(const Context& ctx, std::vector<std::string> uids, std::string gatewayName,
                    std::string templateText, std::string messageType, int64_t interval,
                    SendHandlerFunc handler, bool ownThread) {
  auto [pctx, cancel] = Context::WithCancel(ctx);
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->cancel = cancel;
  Pipeline* self = pipeline.get();

  if (messageType == "realData") {
    StartRealtime(std::move(pipeline), pctx, std::move(uids), std::move(gatewayName),
                  std::move(templateText), std::move(handler), ownThread);
    return;
  }

  // A batch pipeline only stores what comes: the bus thread stores it at once,
  // with no queue and no hand-over to a task of its own.
  auto cache = std::make_shared<ValueCache>();
  auto sub = p_.SubscribeSink(
      UidFilter(std::move(uids)),
      [cache, name = gatewayName](const DataMessage& m) {
        try {
          cache->Store(m);
        } catch (...) {
          logger::Error(fmt::format("网关 {} 序列化错误: {}", name, Thrown(std::current_exception())));
          throw;  // counted as dropped
        }
      },
      StatsFor(gatewayName));
  pipeline->sub = sub;
  auto job = c_.AddFunc(
      fmt::format("@every {}s", interval),
      [cache, name = gatewayName, renderErrors = RenderErrorsFor(gatewayName),
       payloadTemplate = std::make_shared<const PayloadTemplate>(gatewayName, templateText),
       handler = std::move(handler)] {
        auto payload = RenderRun(name, *payloadTemplate, *cache, *renderErrors);
        if (payload) SendAndWait(name, handler, std::move(*payload));
      });
  if (!job) {
    logger::Error(fmt::format("网关 {} 定时启动错误: {}", gatewayName, job.error().text()));
    p_.Evict(sub);
    return;
  }
  pipeline->task = std::jthread([this, self, pctx = pctx, sub, cache, id = *job] {
    pctx.Wait();
    c_.Remove(id);
    p_.Evict(sub);
    cache->Clear();
    MarkDone(*self);
  });
  Start(std::move(pipeline));
}

void Gateway::GatewayReceiveData(const Context& ctx, std::vector<std::string> uids,
                                 std::string gatewayName, std::string templateText,
                                 std::string messageType, int64_t interval,
                                 DataHandlerFunc handler) {
  SendHandlerFunc sender = [handler = std::move(handler)](Payload payload, DoneFunc done) {
    handler(std::move(payload.body));
    done();
  };
  // A blocking sender blocks the pipeline: it gets a thread of its own.
  SetUp(ctx, std::move(uids), std::move(gatewayName), std::move(templateText),
        std::move(messageType), interval, std::move(sender), /*ownThread=*/true);
}

void Gateway::GatewayReceiveSpooled(const Context& ctx, std::vector<std::string> uids,
                                    std::string gatewayName, std::string templateText,
                                    std::string messageType, int64_t interval,
                                    std::shared_ptr<spool::Spool> spool,
                                    ReportingSendFunc handler) {
  auto payloadTemplate = ParseTemplate(gatewayName, templateText);
  if (!payloadTemplate) return;
  auto [pctx, cancel] = Context::WithCancel(ctx);
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->cancel = cancel;
  Pipeline* self = pipeline.get();
  const bool realtime = messageType == "realData";
  auto stats = StatsFor(gatewayName);
  auto pump = std::make_shared<SpooledPump>(SpooledPump::Setup{
      pctx, gatewayName, payloadTemplate, std::move(spool), handler, realtime ? concurrency_ : 1,
      stats, RenderErrorsFor(gatewayName), SpooledFor(gatewayName), pool_.get(), timers_.get()});
  pipeline->spooled = pump;

  if (realtime) {
    auto sub = p_.SubscribeSink(
        UidFilter(std::move(uids)), [pump](const DataMessage& m) { pump->Take(m); }, stats);
    pipeline->sub = sub;
    Start(std::move(pipeline));
    pump->Start([this, self, sub] {
      p_.Evict(sub);
      MarkDone(*self);
    });
    return;
  }

  auto cache = std::make_shared<ValueCache>();
  auto sub = p_.SubscribeSink(
      UidFilter(std::move(uids)), [cache](const DataMessage& m) { cache->Store(m); }, stats);
  pipeline->sub = sub;
  // A payload the spool cannot take is sent at once, as without a spool.
  SendHandlerFunc direct = [handler](Payload payload, DoneFunc done) {
    handler(std::move(payload), [done = std::move(done)](SendOutcome) { done(); });
  };
  auto job = c_.AddFunc(
      fmt::format("@every {}s", interval),
      [cache, pump, payloadTemplate, direct, name = gatewayName,
       renderErrors = RenderErrorsFor(gatewayName)] {
        auto payload = RenderRun(name, *payloadTemplate, *cache, *renderErrors);
        if (payload && !pump->TakeRendered(*payload)) SendAndWait(name, direct, std::move(*payload));
      });
  if (!job) {
    logger::Error(fmt::format("网关 {} 定时启动错误: {}", gatewayName, job.error().text()));
    p_.Evict(sub);
    return;
  }
  // The pump ends the pipeline once the job is gone and its sends have ended.
  pipeline->task = std::jthread([this, pctx = pctx, sub, cache, id = *job] {
    pctx.Wait();
    c_.Remove(id);
    p_.Evict(sub);
    cache->Clear();
  });
  Start(std::move(pipeline));
  pump->Start([this, self] { MarkDone(*self); });
}

void Gateway::WakeSpooled() {
  // Woken outside the lock: a pump drains on the waking thread.
  std::vector<std::shared_ptr<SpooledPump>> pumps;
  {
    std::lock_guard lock(mu_);
    for (auto& p : pipelines_) {
      if (p->spooled) pumps.push_back(p->spooled);
    }
  }
  for (auto& pump : pumps) pump->Reread();
}

void Gateway::StartRealtime(std::unique_ptr<Pipeline> pipeline, const Context& pctx,
                            std::vector<std::string> uids, std::string gatewayName,
                            std::string templateText, SendHandlerFunc handler, bool ownThread) {
  Pipeline* self = pipeline.get();
  auto stats = StatsFor(gatewayName);
  auto renderErrors = RenderErrorsFor(gatewayName);
  auto flow = std::make_shared<Flow>(gatewayName, std::move(handler), concurrency_, bufferLen_);
  if (!ownThread) {
    auto payloadTemplate = ParseTemplate(gatewayName, templateText);
    if (!payloadTemplate) return;
    auto pump = std::make_shared<Pump>(pctx, gatewayName, std::move(payloadTemplate), flow, stats,
                                       renderErrors, *pool_);
    auto sub = p_.SubscribeTopic(UidFilter(std::move(uids)), stats, Pump::Arrivals(pump));
    pipeline->sub = sub;
    pipeline->pump = pump;
    Start(std::move(pipeline));
    pump->Start(sub, [this, self, sub] {
      p_.Evict(sub);
      MarkDone(*self);
    });
    return;
  }
  auto sub = p_.SubscribeTopic(UidFilter(std::move(uids)), stats);
  pipeline->sub = sub;
  pipeline->task = std::jthread([this, self, pctx = pctx, sub, stats, renderErrors, flow,
                                 name = std::move(gatewayName), text = std::move(templateText)] {
    try {
      const PayloadTemplate payloadTemplate(name, text);
      while (true) {
        // The next message is taken only while the pipeline has credit:
        // fewer sends in flight than its concurrency.
        {
          std::unique_lock lock(flow->mu);
          flow->changed.wait(lock, pctx.Token(), [&] { return flow->lane.HasRoom(); });
        }
        auto message = sub->Receive(pctx);
        if (!message) break;
        auto body = MakePayload(name, payloadTemplate, *message, &EncodeDataMessage, *renderErrors);
        if (!body) continue;
        Offer(flow, *stats, Payload{message->Uid, std::move(*body)});
      }
    } catch (...) {  // the template could not even be parsed: nothing to send with
      logger::Error(fmt::format("网关 {} 启动错误: {}", name, Thrown(std::current_exception())));
    }
    // What waits behind a node's send is dropped; the sends in flight
    // complete or time out, and the pipeline is gone only after them.
    std::unique_lock lock(flow->mu);
    stats->dropped.fetch_add(flow->lane.Cancel(), std::memory_order_relaxed);
    flow->changed.wait(lock, [&] { return flow->lane.InFlight() == 0; });
    lock.unlock();
    p_.Evict(sub);
    MarkDone(*self);
  });
  Start(std::move(pipeline));
}

void Gateway::MarkDone(Pipeline& pipeline) {
  // Told under the lock: once the destructor sees the last pipeline done, it
  // may destroy the condition variable, which must then be out of use.
  std::lock_guard lock(mu_);
  pipeline.done = true;
  pipelineEnded_.notify_all();
}

bool Gateway::WaitPipelines(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return pipelineEnded_.wait_for(lock, within, [&] {
    return std::all_of(pipelines_.begin(), pipelines_.end(), [](const auto& p) { return p->done.load(); });
  });
}

void Gateway::Start(std::unique_ptr<Pipeline> pipeline) {
  std::list<std::unique_ptr<Pipeline>> finished;
  std::lock_guard lock(mu_);
  ReapLocked(finished);
  pipelines_.push_back(std::move(pipeline));
}

// Moves out the pipelines whose task has ended; joined by the caller's list
// once the lock is released.
void Gateway::ReapLocked(std::list<std::unique_ptr<Pipeline>>& out) {
  for (auto it = pipelines_.begin(); it != pipelines_.end();) {
    if ((*it)->done) {
      out.splice(out.end(), pipelines_, it++);
    } else {
      ++it;
    }
  }
}

size_t Gateway::RunningPipelines() {
  std::list<std::unique_ptr<Pipeline>> finished;
  std::lock_guard lock(mu_);
  ReapLocked(finished);
  return pipelines_.size();
}

std::shared_ptr<pubsub::DeliveryStats> Gateway::StatsFor(const std::string& gatewayName) {
  std::lock_guard lock(mu_);
  auto& stats = stats_[gatewayName];
  if (!stats) stats = std::make_shared<pubsub::DeliveryStats>();
  return stats;
}

std::shared_ptr<std::atomic<uint64_t>> Gateway::RenderErrorsFor(const std::string& gatewayName) {
  std::lock_guard lock(mu_);
  auto& count = renderErrors_[gatewayName];
  if (!count) count = std::make_shared<std::atomic<uint64_t>>(0);
  return count;
}

std::shared_ptr<SpooledStats> Gateway::SpooledFor(const std::string& gatewayName) {
  std::lock_guard lock(mu_);
  auto& stats = spooled_[gatewayName];
  if (!stats) stats = std::make_shared<SpooledStats>();
  return stats;
}

std::vector<PipelineStats> Gateway::Stats() {
  std::list<std::unique_ptr<Pipeline>> finished;
  std::lock_guard lock(mu_);
  ReapLocked(finished);
  // Messages that have waited out their time count as dropped from now on.
  for (auto& p : pipelines_) p->sub->Stats();
  std::vector<PipelineStats> out;
  out.reserve(stats_.size());
  for (const auto& [name, stats] : stats_) {
    const auto errors = renderErrors_.find(name);
    PipelineStats& row = out.emplace_back();
    row.gateway = name;
    row.accepted = stats->accepted.load();
    row.dropped = stats->dropped.load();
    row.renderErrors = errors == renderErrors_.end() ? 0 : errors->second->load();
    if (const auto spooled = spooled_.find(name); spooled != spooled_.end()) {
      row.unspooled = spooled->second->unspooled.load();
      row.retries = spooled->second->retries.load();
    }
  }
  return out;
}

void Gateway::Stop() { c_.Stop(); }

}  // namespace service::gateway
