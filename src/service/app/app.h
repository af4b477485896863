#pragma once
// The service application: NewApp builds it (logger, backing services, the
// HTTP server with CORS, recovery, the authorization filter when
// auth.middleware is on and the error reply, the gRPC server when enabled);
// the program adds its routes to GetServer() and hands its handlers to Run,
// which serves until SIGINT or SIGTERM, shuts down in a fixed order and ends
// the process with status 0.
//
//   service::app::Setup(argc, argv);          // flags and configuration
//   auto app = service::app::NewApp();
//   auto api = app->GetServer().Group("/api");
//   api.PUT("/reload", Reload);
//   app->Run({driver});                       // never returns
#include <memory>
#include <string>
#include <vector>

#include "service/app/handler.h"
#include "service/http/server.h"

namespace grpc {
class ServerBuilder;
}

namespace service::app {

class App {
 public:
  virtual ~App() = default;
  // The gRPC server to register services on before Run, or nullptr when
  // service.rpcEnable is off. It is built and listens in Run.
  virtual grpc::ServerBuilder* GetRpcServer() = 0;
  virtual http::Server& GetServer() = 0;
  // Starts the handlers in order and the enabled servers, waits for SIGINT
  // or SIGTERM, stops the handlers in order, shuts down and exits 0.
  [[noreturn]] virtual void Run(std::vector<std::shared_ptr<Handler>> handlers) = 0;
};

std::unique_ptr<App> NewApp();

// The settings NewApp reads (service.*).
struct AppSettings {
  std::string host;
  int64_t port = 0;
  int64_t pprof_port = 0;
  int64_t rpc_port = 0;
  bool rpc_enable = false;
  bool service_enable = false;
  bool pprof_enable = false;
  // The HTTP server's time limits and caps (service.readHeaderTimeout,
  // readTimeout, idleTimeout, maxConnections, maxBodyBytes, maxHeaderBytes,
  // maxBufferedBytes);
  // a value of 0 or less keeps the built-in limit.
  http::ServerOptions server;
};
AppSettings ReadAppSettings();

// The Go-style name of a termination signal: "interrupt", "terminated".
std::string SignalName(int signal);

}  // namespace service::app
