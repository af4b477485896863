#include "service/app/app.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "service/api/v2/client.h"
#include "service/app/descriptors.h"
#include "service/config/config.h"
#include "service/db/influx/influx.h"
#include "service/db/mongo/mongo.h"
#include "service/db/redis/redis.h"
#include "service/db/sql/sql.h"
#include "service/db/taos/rest/rest.h"
#include "service/db/taos/v2/taos.h"
#include "service/http/address.h"
#include "service/http/middleware.h"
#include "service/http/pprof/pprof.h"
#include "service/logger/logger.h"
#include "service/logic/logic.h"
#include "service/middleware/auth.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"
#include "service/restful-api/error_handler.h"
#include "service/traefik/traefik.h"

namespace service::app {
namespace {

http::CorsConfig CorsSettings() {
  http::CorsConfig cors;
  cors.allow_origins = {"*"};
  cors.allow_methods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  cors.allow_headers = {"Authorization", "Origin", "Content-Type", "Accept"};
  cors.expose_headers = {"count", "token"};
  cors.allow_credentials = false;
  cors.max_age = 0;
  return cors;
}

// Ends the process without running static destructors while server threads
// may still be finishing requests; output is flushed first.
[[noreturn]] void Exit(int status) {
  logger::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Answers every call of a method no registered service serves with
// UNIMPLEMENTED; it also gives a server without services the polled queue
// gRPC requires to start at all.
class UnimplementedService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

class ServiceApp final : public App {
 public:
  explicit ServiceApp(AppSettings settings) : settings_(std::move(settings)), http_server_(settings_.server) {
    // The server and its middleware around every request, routed or not.
    http_server_.Use(http::Cors(CorsSettings()));
    // The server's own refusals (time limits, size caps) carry CORS too.
    http_server_.UseForRefusals(http::Cors(CorsSettings()));
    http_server_.Use(http::Recover());
    // Request authorization filter, after CORS so that preflights never
    // reach it and after recovery so that its handler's panics are caught.
    if (config::GetBool("auth.middleware")) http_server_.Use(middleware::AuthFilter());
    http_server_.SetErrorHandler(restful::HTTPErrorHandler);
    if (settings_.rpc_enable) {
      rpc_builder_ = std::make_unique<grpc::ServerBuilder>();
      // A port taken by another process must be a failure, not shared.
      rpc_builder_->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    }
  }

  grpc::ServerBuilder* GetRpcServer() override { return rpc_builder_.get(); }
  http::Server& GetServer() override { return http_server_; }

  [[noreturn]] void Run(std::vector<std::shared_ptr<Handler>> handlers) override {
    // 1. Signals are waited for on this thread.
    boost::asio::io_context signal_io;
    boost::asio::signal_set signals(signal_io, SIGINT, SIGTERM);
    int received = 0;
    signals.async_wait([&received](const boost::system::error_code& ec, int sig) {
      if (!ec) received = sig;
    });

    // 2. Handlers, in order.
    for (auto& h : handlers) h->Start();

    // 3. Profiling server.
    if (settings_.pprof_enable) {
      // An operator's tool: a few connections, well inside the descriptor reserve.
      pprof_server_ = std::make_unique<http::Server>(
          http::ServerOptions{.io_threads = 1, .idle_workers = 1, .max_connections = 64});
      http::pprof::Register(*pprof_server_);
      pprof_thread_ = std::jthread([this] {
        if (auto err = pprof_server_->ListenAndServe(":" + std::to_string(settings_.pprof_port)))
          logger::Error(err.text());
      });
    }

    // 4. HTTP server.
    if (settings_.service_enable) {
      http_thread_ = std::jthread([this] {
        if (auto err = http_server_.ListenAndServe(http::JoinHostPort(settings_.host, settings_.port))) {
          logger::Error(err.text());
          Exit(1);
        }
      });
    }

    // 5. gRPC server, listening at once.
    if (settings_.rpc_enable) StartRpc();

    // 6, 7. Wait for the signal.
    signal_io.run();
    const std::string name = SignalName(received);
    std::printf("收到关闭信号{%s} \n", name.c_str());
    std::fflush(stdout);

    // 8. Handlers, in order.
    for (auto& h : handlers) h->Stop();

    // 9-11.
    Stop();
    logger::Debug("关闭服务, " + name);
    Exit(0);
  }

 private:
  void StartRpc() {
    std::string host = settings_.host.empty() ? "[::]" : settings_.host;
    std::string address = host.find(':') != std::string::npos && host.front() != '['
                              ? http::JoinHostPort(host, settings_.rpc_port)
                              : host + ":" + std::to_string(settings_.rpc_port);
    int bound = 0;
    rpc_builder_->RegisterCallbackGenericService(&unimplemented_);
    rpc_builder_->AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
    rpc_server_ = rpc_builder_->BuildAndStart();
    if (!rpc_server_ || bound == 0) {
      logger::Error("listen tcp " + http::JoinHostPort(settings_.host, settings_.rpc_port) +
                    ": the gRPC server cannot listen");
      Exit(1);
    }
    rpc_thread_ = std::jthread([this] {
      rpc_server_->Wait();
      std::fprintf(stderr, "Rpc Server Port: %lld\n", static_cast<long long>(settings_.rpc_port));
      std::fflush(stderr);
    });
  }

  void Stop() {
    // Backing services, in this order; each logs its own failure.
    // 1. InfluxDB clients
    db::influx::Close();
    // 2. MongoDB
    db::mongo::Close();
    // 3. Redis
    db::redis::Close();
    // 4. SQL database
    db::sql::Close();
    // 5. MQTT client (250 ms for work in progress)
    mq::mqtt::Close();
    // 6. RabbitMQ channel and connection
    mq::rabbit::Close();
    // 7. TDengine SQL connection
    if (auto err = db::taos::v2::DB.Close()) logger::Error("关闭taos错误, " + err.text());

    // 8. gRPC server, at once.
    if (rpc_server_) {
      rpc_server_->Shutdown(std::chrono::system_clock::now());
      rpc_thread_ = {};  // joins after the "Rpc Server Port" line
    }
    // 9. HTTP server, at once: listener and every open connection.
    if (auto err = http_server_.Close()) logger::Error("关闭http错误, " + err.text());
    http_thread_ = {};
    if (pprof_server_) pprof_server_->Close();
  }

  AppSettings settings_;
  http::Server http_server_;
  UnimplementedService unimplemented_;
  std::unique_ptr<grpc::ServerBuilder> rpc_builder_;
  std::unique_ptr<grpc::Server> rpc_server_;
  std::unique_ptr<http::Server> pprof_server_;
  std::jthread pprof_thread_;
  std::jthread http_thread_;
  std::jthread rpc_thread_;
};

}  // namespace

AppSettings ReadAppSettings() {
  AppSettings s;
  s.host = config::GetString("service.host");
  s.port = config::GetInt("service.port");
  s.pprof_port = config::GetInt("service.pprofPort");
  s.rpc_port = config::GetInt("service.rpcPort");
  s.rpc_enable = config::GetBool("service.rpcEnable");
  s.service_enable = config::GetBool("service.enable");
  s.pprof_enable = config::GetBool("service.pprofEnable");
  // Limits of the HTTP server; nothing from outside may hold it unbounded, so
  // a value of 0 or less keeps the built-in limit rather than lifting it.
  auto seconds = [](std::string_view key, std::chrono::milliseconds& field) {
    const int64_t v = config::GetInt(key);
    if (v > 0) field = std::chrono::seconds(std::min<int64_t>(v, int64_t{1} << 32));
  };
  auto count = [](std::string_view key, auto& field) {
    using T = std::remove_reference_t<decltype(field)>;
    const int64_t v = config::GetInt(key);
    if (v > 0) field = static_cast<T>(std::min<uint64_t>(static_cast<uint64_t>(v), std::numeric_limits<T>::max()));
  };
  seconds("service.readHeaderTimeout", s.server.read_header_timeout);
  seconds("service.readTimeout", s.server.read_timeout);
  seconds("service.idleTimeout", s.server.idle_timeout);
  count("service.maxConnections", s.server.max_connections);
  count("service.maxBodyBytes", s.server.body_limit);
  count("service.maxHeaderBytes", s.server.header_limit);
  count("service.maxBufferedBytes", s.server.max_buffered_bytes);
  return s;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGKILL: return "killed";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(signal);
  }
}

std::unique_ptr<App> NewApp() {
  // The hard open-file limit, before anything opens a descriptor.
  const uint64_t open_files = RaiseOpenFileLimit();
  // 1. Process logger.
  logger::Init();
  // 2. Platform-gateway settings.
  traefik::Init();
  // 3. InfluxDB clients.
  db::influx::Init();
  // 4. TDengine SQL connection: its error stops start-up.
  if (auto err = db::taos::v2::DB.Init()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    Exit(1);
  }
  // 5. TDengine REST settings.
  db::taos::rest::Init();
  // 6. MongoDB.
  db::mongo::Init();
  // 7. Redis.
  db::redis::Init();
  // 8. SQL database.
  db::sql::Init();
  // 9. MQTT broker.
  mq::mqtt::Init();
  // 10. RabbitMQ.
  mq::rabbit::Init();
  // 11. Broker management-API client.
  mq::rabbit::InitApi();
  // 12. Entity caches.
  logic::Init();
  // 13. Platform API client Cli.
  api::v2::SetCli(api::v2::NewClient());
  // 14. Service settings and the selected bus DataAction.
  AppSettings settings = ReadAppSettings();
  const size_t cap = ConnectionCap(settings.server.max_connections, open_files);
  if (cap < settings.server.max_connections) {
    logger::Warn("HTTP connections at most " + std::to_string(cap) + ": open-file limit " +
                 std::to_string(open_files) + " less " + std::to_string(kReservedDescriptors) +
                 " kept for the sends, the buses and the databases");
    settings.server.max_connections = cap;
  }
  mq::srv::SetDataAction(config::GetString("data.action"));
  // 15-18. HTTP server with its middleware and error handler, gRPC server.
  return std::make_unique<ServiceApp>(std::move(settings));
}

}  // namespace service::app
