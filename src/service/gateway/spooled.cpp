#include "service/gateway/spooled.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "service/gateway/backoff.h"
#include "service/gateway/payload.h"
#include "service/gateway/timers.h"
#include "service/gateway/thrown.h"
#include "service/gateway/work_pool.h"
#include "service/logger/logger.h"
#include "service/model/codec.h"

namespace service::gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSoonestRetry{10};

// A failing disk fails every write: one line a minute says so.
bool DueForLog(std::atomic<int64_t>& last) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Clock::now().time_since_epoch()).count();
  int64_t seen = last.load(std::memory_order_relaxed);
  return now - seen >= 60 && last.compare_exchange_strong(seen, now);
}

std::atomic<int64_t> gLastWriteLog{-60};
std::atomic<int64_t> gLastReadLog{-60};

}  // namespace

SpooledPump::SpooledPump(Setup setup)
    : setup_(std::move(setup)),
      windowItems_(std::clamp<size_t>(4 * setup_.concurrency, 64, 1024)) {}

void SpooledPump::Start(std::function<void()> finish) {
  finish_ = std::move(finish);
  onEnd_.emplace(setup_.ctx.Token(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Wake();
  });
  setup_.pool->Post([self = shared_from_this()] { self->Run(); });
}

void SpooledPump::Wake() {
  // Drains at once on the waking thread (the bus thread after a write, the
  // send loop after a send, a timer): each step is a short spool call, and a
  // hop to the pool would cost two thread switches per payload. A wake while
  // it runs elsewhere only makes that run go once more.
  if (pending_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    auto self = shared_from_this();  // a send's end may drop the last other owner
    Run();
  }
}

void SpooledPump::Take(const model::DataMessage& message) {
  Error failed;
  try {
    const bool rendered = setup_.payloadTemplate->empty();
    failed = setup_.spool->Append(message.Uid, gateway::EncodeDataMessage(message), rendered);
    if (!failed) appends_.fetch_add(1, std::memory_order_release);
  } catch (...) {
    failed = Error(Thrown(std::current_exception()));
  }
  if (failed) {
    setup_.spooled->unspooled.fetch_add(1, std::memory_order_relaxed);
    if (DueForLog(gLastWriteLog)) {
      logger::Error(fmt::format("网关 {} 缓存写入错误, 直接发送: {}", setup_.name, failed.text()));
    }
    std::lock_guard lock(mu_);
    if (direct_.size() < kDirectQueue) {
      direct_.push_back(message);
    } else {
      setup_.stats->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Wake();
}

bool SpooledPump::TakeRendered(std::string body) {
  if (Error failed = setup_.spool->Append("", body, /*rendered=*/true)) {
    setup_.spooled->unspooled.fetch_add(1, std::memory_order_relaxed);
    if (DueForLog(gLastWriteLog)) {
      logger::Error(fmt::format("网关 {} 缓存写入错误, 直接发送: {}", setup_.name, failed.text()));
    }
    return false;
  }
  appends_.fetch_add(1, std::memory_order_release);
  Wake();
  return true;
}

void SpooledPump::Reread() {
  appends_.fetch_add(1, std::memory_order_release);
  Wake();
}

void SpooledPump::Run() {
  uint64_t seen = pending_.load(std::memory_order_acquire);
  while (true) {
    try {
      Drain();
    } catch (...) {
      logger::Error(fmt::format("网关 {} 启动错误: {}", setup_.name, Thrown(std::current_exception())));
    }
    const uint64_t left = pending_.fetch_sub(seen, std::memory_order_acq_rel) - seen;
    if (left == 0) return;
    seen = left;
  }
}

void SpooledPump::Drain() {
  if (finished_) return;
  std::vector<Ended> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  Settle(std::move(ended));
  if (!setup_.ctx.Done()) {
    const auto now = Clock::now();
    if (now - lastExpire_ >= std::chrono::seconds(1)) {
      lastExpire_ = now;
      setup_.spool->Expire();
    }
    SendDirect();
    Refill();
    Dispatch();
    return;
  }
  // The end: what is spooled stays for the next build or start; the sends
  // in flight complete or time out, and the pipeline is gone only after them.
  if (inFlight_ > 0) return;  // the last send's end wakes it
  {
    std::lock_guard lock(mu_);
    setup_.stats->dropped.fetch_add(direct_.size(), std::memory_order_relaxed);
    direct_.clear();
  }
  finished_ = true;
  // On the pool: the waking thread may be the bus thread inside a publish,
  // where ending the subscription would wait for itself.
  setup_.pool->Post(std::move(finish_));
}

void SpooledPump::Settle(std::vector<Ended> ended) {
  for (auto& e : ended) {
    --inFlight_;
    if (e.seq == 0) continue;  // a direct payload: sent once, whatever came of it
    auto it = std::find_if(window_.begin(), window_.end(),
                           [&](const Entry& w) { return w.item.seq == e.seq; });
    if (it == window_.end()) continue;
    Error err;
    switch (e.outcome.verdict) {
      case SendOutcome::Verdict::Retry: {
        it->state = State::Waiting;
        ++it->attempts;
        // Never at once, even when the endpoint asks for it: a sender that
        // answers on the waking thread would otherwise keep it busy for good.
        it->due = Clock::now() + std::max<std::chrono::milliseconds>(
                                     RetryDelay(it->attempts, e.outcome.retryAfter, Jitter()),
                                     kSoonestRetry);
        setup_.spooled->retries.fetch_add(1, std::memory_order_relaxed);
        WakeAt(it->due);
        continue;
      }
      case SendOutcome::Verdict::Delivered:
        err = setup_.spool->Remove(e.seq);
        break;
      case SendOutcome::Verdict::Reject:
        err = setup_.spool->Bury(e.seq, e.outcome.status, e.outcome.reply, it->item.body);
        break;
    }
    if (err) logger::Error(fmt::format("网关 {} 缓存更新错误: {}", setup_.name, err.text()));
    windowBytes_ -= std::min(windowBytes_, it->item.body.size());
    window_.erase(it);
  }
}

void SpooledPump::Refill() {
  if (window_.size() >= windowItems_ || windowBytes_ >= kWindowBytes) return;
  // The spool is read again only when something was added since it was last
  // read to its end: most wakes are a send's end, with nothing new to read.
  const uint64_t appends = appends_.load(std::memory_order_acquire);
  if (readToEnd_ && appends == appendsRead_) return;
  auto items = setup_.spool->ReadAfter(cursor_, windowItems_ - window_.size(),
                                       kWindowBytes - windowBytes_);
  if (!items) {
    if (DueForLog(gLastReadLog)) {
      logger::Error(fmt::format("网关 {} 缓存读取错误: {}", setup_.name, items.error().text()));
    }
    return;
  }
  appendsRead_ = appends;
  readToEnd_ = items->empty();
  for (auto& item : *items) {
    cursor_ = std::max(cursor_, item.seq);
    windowBytes_ += item.body.size();
    window_.push_back(Entry{std::move(item)});
  }
}

void SpooledPump::Dispatch() {
  const auto now = Clock::now();
  bool buried = true;
  while (buried) {
    buried = false;
    std::unordered_set<std::string_view> seen;  // nodes with an earlier payload in the window
    for (auto it = window_.begin(); it != window_.end() && inFlight_ < setup_.concurrency;) {
      Entry& e = *it;
      if (!seen.insert(e.item.node).second || e.state == State::InFlight ||
          (e.state == State::Waiting && e.due > now)) {
        ++it;
        continue;
      }
      auto body = BodyOf(e);
      if (!body) {
        windowBytes_ -= std::min(windowBytes_, e.item.body.size());
        it = window_.erase(it);
        buried = true;  // the node's next payload may go now
        break;
      }
      e.state = State::InFlight;
      ++inFlight_;
      Send(e.item.node, std::move(*body), e.item.seq);
      ++it;
    }
  }
}

void SpooledPump::SendDirect() {
  while (inFlight_ < setup_.concurrency) {
    model::DataMessage message;
    {
      std::lock_guard lock(mu_);
      if (direct_.empty()) return;
      message = std::move(direct_.front());
      direct_.pop_front();
    }
    std::string body;
    try {
      if (setup_.payloadTemplate->empty()) {
        body = gateway::EncodeDataMessage(message);
      } else {
        auto rendered = setup_.payloadTemplate->Render(message);
        if (!rendered) throw std::runtime_error(rendered.error().text());
        body = std::move(rendered).value();
      }
    } catch (...) {
      setup_.renderErrors->fetch_add(1, std::memory_order_relaxed);
      logger::Error(fmt::format("网关 {} 启动错误: {}", setup_.name, Thrown(std::current_exception())));
      continue;
    }
    ++inFlight_;
    Send(message.Uid, std::move(body), 0);
  }
}

std::optional<std::string> SpooledPump::BodyOf(Entry& e) {
  if (!e.item.rendered) {
    // A stored message is rendered once: a retry sends the same bytes, and
    // a dead letter keeps what was sent.
    std::string failure;
    try {
      auto message = model::DecodeDataMessage(e.item.body);
      if (!message) {
        failure = message.error().text();
      } else {
        message->Uid = e.item.node;
        auto rendered = setup_.payloadTemplate->Render(*message);
        if (rendered) {
          e.item.body = std::move(rendered).value();
          e.item.rendered = true;
        } else {
          failure = rendered.error().text();
        }
      }
    } catch (...) {
      failure = Thrown(std::current_exception());
    }
    if (!failure.empty()) {
      setup_.renderErrors->fetch_add(1, std::memory_order_relaxed);
      logger::Error(fmt::format("网关 {} 启动错误: {}", setup_.name, failure));
      // Kept as it was stored: after the template is mended, a replay renders it again.
      if (Error err = setup_.spool->Bury(e.item.seq, 0, failure, e.item.body, /*rendered=*/false)) {
        logger::Error(fmt::format("网关 {} 缓存更新错误: {}", setup_.name, err.text()));
      }
      return std::nullopt;
    }
  }
  return e.item.body;
}

void SpooledPump::Send(std::string node, std::string body, int64_t seq) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  OutcomeFunc outcome = [weak = weak_from_this(), seq, fired](SendOutcome o) {
    if (fired->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      self->ended_.push_back(Ended{seq, std::move(o)});
    }
    self->Wake();
  };
  try {
    setup_.sender(Payload{std::move(node), std::move(body)}, outcome);
  } catch (...) {
    const std::string why = Thrown(std::current_exception());
    logger::Error(fmt::format("{} 向服务器发送数据错误: {}", setup_.name, why));
    outcome(SendOutcome{SendOutcome::Verdict::Retry, 0, why, std::nullopt});
  }
}

void SpooledPump::WakeAt(Clock::time_point when) {
  setup_.timers->At(when, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Wake();
  });
}

}  // namespace service::gateway
