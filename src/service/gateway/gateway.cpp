#include "service/gateway/gateway.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <fmt/format.h>

#include "service/gateway/payload.h"
#include "service/gateway/payload_template.h"
#include "service/gateway/value_cache.h"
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

// The text of what a render, an encoding or a send threw.
std::string Thrown(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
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

// Hands a payload to the sender. The sender reports its own failures; what
// it throws is logged here as a failed send.
void Send(const std::string& gatewayName, const DataHandlerFunc& handler, std::string payload) {
  try {
    handler(std::move(payload));
  } catch (...) {
    logger::Error(fmt::format("{} 向服务器发送数据错误: {}", gatewayName, Thrown(std::current_exception())));
  }
}

}  // namespace

struct Gateway::Pipeline {
  std::function<void()> cancel;  // ends the pipeline's own context
  pubsub::SubscriberPtr sub;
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
  all.clear();  // joins each task after its send in progress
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
                                 DataHandlerFunc handler) {
  auto [pctx, cancel] = Context::WithCancel(ctx);
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->cancel = cancel;
  Pipeline* self = pipeline.get();

  if (messageType == "realData") {
    auto sub = p_.SubscribeTopic(UidFilter(std::move(uids)), StatsFor(gatewayName));
    pipeline->sub = sub;
    auto renderErrors = RenderErrorsFor(gatewayName);
    pipeline->task = std::jthread([this, self, pctx = pctx, sub, renderErrors,
                                   name = std::move(gatewayName), text = std::move(templateText),
                                   handler = std::move(handler)] {
      try {
        const PayloadTemplate payloadTemplate(name, text);
        // One message at a time: the next is taken only after the send.
        while (auto message = sub->Receive(pctx)) {
          auto payload = MakePayload(name, payloadTemplate, *message, &EncodeDataMessage,
                                     *renderErrors);
          if (payload) Send(name, handler, std::move(*payload));
        }
      } catch (...) {  // the template could not even be parsed: nothing to send with
        logger::Error(fmt::format("网关 {} 启动错误: {}", name, Thrown(std::current_exception())));
      }
      p_.Evict(sub);
      self->done = true;
    });
    Start(std::move(pipeline));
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
        std::optional<std::string> payload;
        try {
          const RealTimeDataList points = cache->TakeAll();
          payload = MakePayload(name, *payloadTemplate, points, &EncodeDataPoints, *renderErrors);
        } catch (...) {
          logger::Error(fmt::format("网关 {} 序列化错误: {}", name, Thrown(std::current_exception())));
        }
        if (payload) Send(name, handler, std::move(*payload));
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
    self->done = true;
  });
  Start(std::move(pipeline));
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
    out.push_back({name, stats->accepted.load(), stats->dropped.load(),
                   errors == renderErrors_.end() ? 0 : errors->second->load()});
  }
  return out;
}

void Gateway::Stop() { c_.Stop(); }

}  // namespace service::gateway
