/*
 * Wires the driver's routes and implements two of them. A reload only ends the current context and
 * installs a fresh one; the driver loop, waiting on the old one, does the rebuilding on its own
 * thread. A debug call runs on the request's thread from the posted record to the endpoint's
 * reply, and shares just the slot counter, the options and the send loop with the forwarding path.
 */
#include <fmt/format.h>

#include "model/common/message.h"
#include "service/gateway/payload.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/restful-api/http_error.h"
#include "srv/bind.h"
#include "srv/httpclient.h"
#include "srv/settings.h"

namespace srv {

namespace http = service::http;
namespace logger = service::logger;
using service::restful::NewHTTPError;

// The handlers capture a bare this, so the client must outlive the group's routes.
void HttpClient::RegisterRoute(http::RouteGroup& group) {
  group.PUT("/reload", [this](http::Exchange& x) { return reload(x); });
  group.POST("/debug", [this](http::Exchange& x) { return debug(x); });
  group.GET("/metrics", [this](http::Exchange& x) { return metrics(x); });
  group.GET("/status", [this](http::Exchange& x) { return status(x); });
  group.GET("/status.json", [this](http::Exchange& x) { return statusJson(x); });
  if (options_.spools) {
    group.GET("/deadletters", [this](http::Exchange& x) { return deadLetters(x); });
    group.POST("/deadletters/replay", [this](http::Exchange& x) { return replayDeadLetters(x); });
    group.DELETE("/deadletters", [this](http::Exchange& x) { return deleteDeadLetters(x); });
  }
}

http::Outcome HttpClient::reload(http::Exchange& x) {
  {
    // Loop copies Ctx and Cancel under this lock, so it gets a matching pair. Cancel must run
    // before the replacement, which overwrites it; otherwise the old context would never end and
    // Loop would stay in its wait.
    std::lock_guard lock(Lock);
    Cancel();
    ReplaceContextLocked();
  }
  service::metrics::Process().reloads.fetch_add(1, std::memory_order_relaxed);
  const model::Message message{"重启成功"};
  if (x.request().HasQuery("pretty")) {
    x.response().Json(200, service::json::EncodeIndent(service::Value(service::ValueMap{
                               {"message", service::Value(message.Message)}})) +
                               "\n");
  } else {
    x.response().Json(200, model::EncodeMessage(message) + "\n");
  }
  return {};
}

namespace {

constexpr int64_t kDefaultMaxDebugCalls = 64;
// A debug call may not hold its slot longer than this, whatever the record asks.
constexpr int64_t kDebugTimeLimitSeconds = 300;

// One of the debug calls in flight, for as long as the call runs.
class DebugSlot {
 public:
  DebugSlot(std::atomic<int64_t>& in_flight, int64_t limit) : in_flight_(in_flight) {
    if (limit <= 0) limit = kDefaultMaxDebugCalls;
    // fetch_add returns the count before this call: with a limit of 64, a caller that sees 63
    // takes the last slot, and one that sees 64 is refused and takes its increment back.
    held_ = in_flight_.fetch_add(1) < limit;
    if (!held_) in_flight_.fetch_sub(1);
  }
  ~DebugSlot() {
    if (held_) in_flight_.fetch_sub(1);
  }
  // A copy would give the same slot back twice.
  DebugSlot(const DebugSlot&) = delete;
  DebugSlot& operator=(const DebugSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::atomic<int64_t>& in_flight_;
  bool held_ = false;
};

}  // namespace

http::Outcome HttpClient::debug(http::Exchange& x) {
  // Taken before the body is parsed and held until return, so the slot covers rendering and the
  // send as well.
  const DebugSlot slot(debugCalls_, options_.maxDebugCalls);
  if (!slot) return http::HttpError(503);

  model::Gateway g;
  if (auto err = BindGateway(x.request(), g)) {
    return NewHTTPError(400, "gateway", "传入参数解序列化错误: " + err->Text());
  }
  if (g.Settings.Url.empty()) return NewHTTPError(400, "gateway", "url为空");

  HttpRequest request = RequestFor(g.Settings);
  // No limit (negative) or a very long one would let a caller hold a slot for good.
  if (request.timeout_seconds < 0 || request.timeout_seconds > kDebugTimeLimitSeconds) {
    // Both -1 and 301 become 300. A value of 0 passes through, and the send loop turns it into 30
    // seconds.
    request.timeout_seconds = kDebugTimeLimitSeconds;
  }
  const service::model::RealTimeDataList points = {
      {"test", "debug", service::gateway::NowHundredths(), service::Value(0)}};
  if (g.Settings.Template.empty()) {
    request.body = service::gateway::EncodeDataPoints(points);
  } else {
    auto rendered = service::gateway::Gateway::Template(g.Name, g.Settings.Template, points);
    if (!rendered) {
      const std::string text = fmt::format("网关 {} 启动错误: {}", g.Name, rendered.error().text());
      logger::Error(text);
      return NewHTTPError(400, "", text);
    }
    request.body = std::move(rendered).value();
  }

  // Blocks until the exchange ends. The constructor makes sendLoop_ exactly when options_.send is
  // unset, so one of the two is there.
  auto reply = options_.send ? options_.send(request) : sendLoop_->Send(request);
  if (!reply) return NewHTTPError(400, "", "向服务器发送数据错误:" + reply.error().text());
  // Only a failed exchange gives 400; an endpoint that answers 500 still yields 200 here, with its
  // body.
  x.response().Json(200, reply->body);
  return {};
}

}  // namespace srv
