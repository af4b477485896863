#include "srv/httpclient.h"

#include <cctype>
#include <functional>
#include <stop_token>

#include <fmt/format.h>

#include "service/api/v2/reply.h"
#include "service/cluster/owner.h"
#include "service/logger/logger.h"
#include "srv/gateway_xml.h"
#include "srv/settings.h"
#include "srv/verdict.h"

namespace srv {

namespace logger = service::logger;
using service::Context;
using service::Error;

namespace {
constexpr int64_t kDefaultTimeLimitSeconds = 30;  // a gateway's Timeout of 0

bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}
}  // namespace

std::shared_ptr<HttpClient> HttpClient::NewHttpClient(HttpClientOptions options) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), Ctx(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Ctx = ctx;
  Cancel = cancel;
  apiClient = service::api::v2::NewClient();
  if (!options_.send) sendLoop_ = std::make_unique<SendLoop>();
  gateway_ = service::gateway::Gateway::NewGateway(std::chrono::milliseconds(100), 10,
                                                  options_.engine);
}

HttpClient::~HttpClient() {
  Stop();
  Join();
  gateway_.reset();  // ends the pipelines, their sends in flight included, before the rest goes
  sendLoop_.reset();
}

void HttpClient::Start() {
  std::lock_guard lock(Lock);
  if (loop_.joinable() || stopped_) return;
  loop_ = std::jthread([this] { Loop(); });
}

void HttpClient::Stop() {
  {
    std::lock_guard lock(Lock);
    Cancel();
    stopped_ = true;
  }
  changed_.notify_all();
  gateway_->Stop();
}

void HttpClient::Join() {
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

uint64_t HttpClient::Builds() {
  std::lock_guard lock(Lock);
  return builds_;
}

void HttpClient::ReplaceContextLocked() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Ctx = ctx;
  Cancel = cancel;
  ++generation_;
}

bool HttpClient::PauseUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(Lock);
  return changed_.wait_for(lock, pause, [this] { return stopped_; });
}

void HttpClient::Loop() {
  while (true) {
    Context ctx = Context::Background();
    std::function<void()> cancel;
    uint64_t generation;
    {
      std::lock_guard lock(Lock);
      if (stopped_) return;
      ctx = Ctx;
      cancel = Cancel;
      generation = generation_;
    }

    auto& process = service::metrics::Process();
    if (Error err = GuardedBuild(ctx)) {
      process.failedBuilds.fetch_add(1, std::memory_order_relaxed);
      logger::Error("启动错误:" + err.text());
      {
        // Undo the attempt: what it set up ends with its context.
        std::lock_guard lock(Lock);
        cancel();
        if (generation == generation_ && !stopped_) ReplaceContextLocked();
      }
      const bool stopped = PauseUnlessStopped(options_.retryDelay);
      gateway_->WaitCancellations();
      if (stopped) return;
      continue;
    }

    {
      std::lock_guard lock(Lock);
      ++builds_;
    }
    process.builds.fetch_add(1, std::memory_order_relaxed);
    ctx.Wait();  // a reload or Stop
    {
      std::lock_guard lock(Lock);
      if (stopped_) return;
    }
    logger::Info("重启");
    const bool stopped = PauseUnlessStopped(options_.reloadPause);
    gateway_->WaitCancellations();
    WaitEndedPipelines();
    if (stopped) return;
  }
}

// The pipelines of the ended build are gone before the next build starts:
// their sends in flight have completed or timed out. A gateway with a time
// limit above the default (or none) is not waited for beyond the default.
void HttpClient::WaitEndedPipelines() {
  if (!gateway_->WaitPipelines(std::chrono::seconds(kDefaultTimeLimitSeconds + 1))) {
    logger::Warn("上一次构建的网关发送仍未结束");
  }
}

// A build that throws (out of memory for a huge record list, say) fails like
// any other and is retried; the loop goes on.
Error HttpClient::GuardedBuild(const Context& ctx) {
  try {
    return handler(ctx);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

Error HttpClient::handler(const Context& ctx) {
  std::vector<model::Gateway> gateways;
  service::api::v2::RecordTarget<std::vector<model::Gateway>> target(
      gateways, [](std::string_view body) { return model::DecodeGateways(body); }, AppendGatewayXml);
  if (Error err = gateway_->FindGateway("httpClient", &target)) {
    logger::Error("查询http网关数据错误," + err.text());
    return err;
  }
  if (logger::Enabled(logger::Level::Debug)) {
    logger::Debug("查询http网关数据," + FormatMasked(gateways));
  }
  if (options_.cluster.Shared()) {
    std::erase_if(gateways, [&c = options_.cluster](const model::Gateway& g) {
      return !service::cluster::Owns(g.ID, c.index, c.replicas);
    });
  }

  std::vector<std::string> distinct;  // first-seen order
  std::vector<std::string> names;
  for (const auto& g : gateways) {
    names.push_back(g.Name);
    std::vector<std::string> uids;
    for (const auto& node : g.Settings.Node) {
      if (node.Uid.empty()) return Error(fmt::format("节点 {} uid为空", node.ID));
      if (std::find(distinct.begin(), distinct.end(), node.Uid) == distinct.end()) {
        distinct.push_back(node.Uid);
      }
      uids.push_back(node.Uid);
    }
    gw(ctx, g, std::move(uids));
  }
  figures_.SetCurrent(std::move(names));
  if (options_.spools) {
    // A removed gateway's spool stays until its payloads have aged out.
    std::vector<std::string> live;
    for (const auto& g : gateways) live.push_back(g.ID);
    options_.spools->RemoveStale(live);
  }
  Error err = gateway_->ReceiveMQ(ctx, distinct);
  service::metrics::Process().subscribedNodes.store(err ? 0 : distinct.size(),
                                                    std::memory_order_relaxed);
  return err;
}

namespace {

// A pipeline's connection cache, closed as soon as the build's context ends
// (the pipeline ends with it) even while the engine still holds the sender.
struct KeptAlive {
  explicit KeptAlive(const Context& ctx)
      : connections(std::make_shared<Connections>()),
        onEnd(ctx.Token(), [c = connections] { c->Close(); }) {}
  std::shared_ptr<Connections> connections;
  std::stop_callback<std::function<void()>> onEnd;
};

}  // namespace

void HttpClient::gw(const Context& ctx, const model::Gateway& gateway,
                    std::vector<std::string> uids) {
  const model::Gateway copy = gateway;
  HttpRequest request = RequestFor(copy.Settings);
  auto figures = figures_.Gateway(copy.Name);
  figures->Describe(copy.ID, copy.Settings.MessageType, copy.Settings.Url, uids.size());
  const bool realtime = copy.Settings.MessageType == "realData";
  figures->DescribeSending(realtime ? std::max<int64_t>(options_.engine.concurrency, 1) : 1,
                           options_.keepAlive, IsHttpsUrl(copy.Settings.Url));
  std::shared_ptr<KeptAlive> keptAlive;
  if (options_.keepAlive) {
    keptAlive = std::make_shared<KeptAlive>(ctx);
    request.connections = keptAlive->connections;
  }
  // Runs once per payload when its send has ended: on the send loop's
  // thread (the one writer of the gateway's figures), or with a blocking
  // stand-in on the pipeline's.
  auto report = [name = copy.Name, figures](const service::Result<HttpReply>& reply,
                                             std::chrono::steady_clock::time_point start) {
    const auto end = std::chrono::steady_clock::now();
    const auto wall = service::metrics::WallTime(end);
    if (!reply) {
      // The sender's text has the URL's secrets masked already.
      const std::string why = reply.error().text();
      figures->RecordTransportError(why, end - start, wall);
      logger::Error(fmt::format("{} 向服务器发送数据错误: {}", name, why));
      return;
    }
    figures->RecordReply(reply->status, end - start, wall);
    if (logger::Enabled(logger::Level::Info)) {
      logger::Info(fmt::format("{} 向服务器发送数据完成,状态: {}, 返回值: {}", name, reply->status,
                               service::api::v2::TrimSpace(reply->body)));
    }
  };
  if (options_.spools) {
    auto spool = options_.spools->Get(copy.ID, copy.Name);
    if (spool) {
      // Judged on the send loop's thread; the pipeline acts on the verdict on its own.
      SendFunc send = options_.send;
      auto sender = [request = std::move(request), keptAlive, send, loop = sendLoop_.get(), report](
                        service::gateway::Payload payload, service::gateway::OutcomeFunc outcome) {
        HttpRequest call = request;
        call.body = std::move(payload.body);
        const auto start = std::chrono::steady_clock::now();
        if (send) {
          auto reply = send(call);
          report(reply, start);
          return outcome(Judge(reply));
        }
        loop->Submit(std::move(call), [report, start, outcome = std::move(outcome)](
                                          service::Result<HttpReply> reply) {
          report(reply, start);
          outcome(Judge(reply));
        });
      };
      gateway_->GatewayReceiveSpooled(ctx, std::move(uids), copy.Name, copy.Settings.Template,
                                      copy.Settings.MessageType, copy.Settings.Interval,
                                      std::move(spool).value(), std::move(sender));
      return;
    }
    // Sent as without a spool, at most once, rather than not at all.
    logger::Error(fmt::format("网关 {} 缓存打开错误, 不经缓存发送: {}", copy.Name, spool.error().text()));
  }
  if (options_.send) {
    // A blocking stand-in: the pipeline waits for each send.
    auto sender = [request = std::move(request), keptAlive, send = options_.send,
                   report](std::string payload) {
      HttpRequest call = request;
      call.body = std::move(payload);
      const auto start = std::chrono::steady_clock::now();
      report(send(call), start);
    };
    gateway_->GatewayReceiveData(ctx, std::move(uids), copy.Name, copy.Settings.Template,
                                 copy.Settings.MessageType, copy.Settings.Interval,
                                 service::gateway::DataHandlerFunc(std::move(sender)));
    return;
  }
  auto sender = [request = std::move(request), keptAlive, loop = sendLoop_.get(), report](
                    service::gateway::Payload payload, service::gateway::DoneFunc done) {
    HttpRequest call = request;
    call.body = std::move(payload.body);
    const auto start = std::chrono::steady_clock::now();
    loop->Submit(std::move(call),
                 [report, start, done = std::move(done)](service::Result<HttpReply> reply) {
                   report(reply, start);
                   done();
                 });
  };
  gateway_->GatewayReceiveData(ctx, std::move(uids), copy.Name, copy.Settings.Template,
                               copy.Settings.MessageType, copy.Settings.Interval,
                               service::gateway::SendHandlerFunc(std::move(sender)));
}

}  // namespace srv
