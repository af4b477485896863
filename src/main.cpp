// gateway-httpclient: forwards the realtime data of platform nodes to the
// HTTP endpoints of the "httpClient" gateway records.
#include <string>

#include "docs/docs.h"
#include "service/app/app.h"
#include "service/app/setup.h"
#include "service/cluster/cluster.h"
#include "service/config/config.h"
#include "service/gateway/subscription/bus_node_subscriber.h"
#include "service/http/http.h"
#include "service/logger/logger.h"
#include "service/spool/directory.h"
#include "srv/httpclient.h"

namespace {
constexpr const char* VERSION = "v0.1.0";
}

int main(int argc, char** argv) {
  service::app::Setup(argc, argv);
  service::stdlog::Print(std::string("版本:  ") + VERSION);
  // Refused before anything connects: a replica outside the count would
  // serve no gateway, or serve some twice.
  auto cluster = service::cluster::FromConfig();
  if (!cluster) service::stdlog::Fatal("集群配置错误: " + cluster.error().text());
  const std::string delivery = service::config::GetString("delivery.mode");
  const std::string sync = service::config::GetString("delivery.sync");
  if (delivery != "drop" && delivery != "spool") {
    service::stdlog::Fatal("delivery.mode须为drop或spool: " + delivery);
  }
  if (sync != "normal" && sync != "full") {
    service::stdlog::Fatal("delivery.sync须为normal或full: " + sync);
  }
  auto app = service::app::NewApp();

  auto group = app->GetServer().Group("/gatewayHttpclient");
  group.GET("/swagger/*", docs::SwaggerHandler);
  // Routes added from here on are compressed; the document above is not.
  group.Use(service::http::Gzip(5));
  group.Any("", service::http::NotFoundHandler);
  group.Any("/*", service::http::NotFoundHandler);

  srv::HttpClientOptions options;
  options.engine.subscriber = service::gateway::subscription::NewNodeSubscriber();
  options.maxDebugCalls = service::config::GetInt("service.maxDebugCalls");
  options.keepAlive = service::config::GetBool("gateway.keepAlive");
  options.cluster = *cluster;
  options.engine.concurrency = service::config::GetInt("gateway.concurrency");
  if (delivery == "spool") {
    service::spool::Options spool;
    spool.dir = service::config::GetString("delivery.dir");
    spool.syncFull = sync == "full";
    spool.maxBytes = service::config::GetInt("delivery.maxBytes");
    spool.maxAge = std::chrono::seconds(service::config::GetInt("delivery.maxAge"));
    options.spools = std::make_shared<service::spool::Directory>(std::move(spool));
  }
  auto driver = srv::HttpClient::NewHttpClient(std::move(options));
  driver->RegisterRoute(group);
  app->Run({driver});
}
