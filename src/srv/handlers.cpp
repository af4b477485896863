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

void HttpClient::RegisterRoute(http::RouteGroup& group) {
  group.PUT("/reload", [this](http::Exchange& x) { return reload(x); });
  group.POST("/debug", [this](http::Exchange& x) { return debug(x); });
}

http::Outcome HttpClient::reload(http::Exchange& x) {
  {
    std::lock_guard lock(Lock);
    Cancel();
    ReplaceContextLocked();
  }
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

http::Outcome HttpClient::debug(http::Exchange& x) {
  model::Gateway g;
  if (auto err = BindGateway(x.request(), g)) {
    return NewHTTPError(400, "gateway", "传入参数解序列化错误: " + err->Text());
  }
  if (g.Settings.Url.empty()) return NewHTTPError(400, "gateway", "url为空");

  HttpRequest request = RequestFor(g.Settings);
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

  auto reply = options_.send(request);
  if (!reply) return NewHTTPError(400, "", "向服务器发送数据错误:" + reply.error().text());
  x.response().Json(200, reply->body);
  return {};
}

}  // namespace srv
