#include "service/app/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <limits>

#include "service/app/descriptors.h"
#include "service/config/config.h"
#include "service/config/defaults.h"

namespace service::app {
namespace {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Reset();
    ASSERT_FALSE(config::SetKeyTableDefaults());
  }
  void TearDown() override {
    unsetenv("SERVICE.RPCENABLE");
    unsetenv("SERVICE.HOST");
    config::Reset();
  }
};

TEST_F(AppTest, ServerAnswersEveryRequestWithCorsAndTheJsonErrorReply) {
  auto app = NewApp();
  auto& server = app->GetServer();
  server.GET("/boom", [](http::Exchange&) -> http::Outcome { throw std::runtime_error("handler fault"); });

  auto missing = server.ServeRequest(http::Request::Make("GET", "/x"));
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "{\"_other\":\"Not Found\"}\n");
  EXPECT_EQ(missing.headers().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(missing.headers().Get("Access-Control-Expose-Headers"), "count,token");

  auto pretty = server.ServeRequest(http::Request::Make("GET", "/x?pretty"));
  EXPECT_EQ(pretty.body(), "{\n  \"_other\": \"Not Found\"\n}\n");

  auto preflight = server.ServeRequest(http::Request::Make("OPTIONS", "/x"));
  EXPECT_EQ(preflight.status(), 204);
  EXPECT_EQ(preflight.headers().Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");

  auto wrong = server.ServeRequest(http::Request::Make("POST", "/boom"));
  EXPECT_EQ(wrong.status(), 405);
  EXPECT_EQ(wrong.body(), "{\"_other\":\"Method Not Allowed\"}\n");

  testing::internal::CaptureStdout();
  auto fault = server.ServeRequest(http::Request::Make("GET", "/boom"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[PANIC RECOVER] handler fault ", 0), 0u) << out;
  EXPECT_EQ(fault.status(), 400);
  EXPECT_EQ(fault.body(), "{\"_other\":\"Bad Request\"}\n");
  EXPECT_EQ(fault.headers().Get("Access-Control-Allow-Origin"), "*");
}

TEST_F(AppTest, SettingsAndTheOptionalRpcServer) {
  auto plain = NewApp();
  EXPECT_EQ(plain->GetRpcServer(), nullptr);
  auto s = ReadAppSettings();
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.rpc_port, 9010);
  EXPECT_EQ(s.pprof_port, 19000);
  EXPECT_FALSE(s.service_enable || s.rpc_enable || s.pprof_enable);

  setenv("SERVICE.RPCENABLE", "true", 1);
  setenv("SERVICE.HOST", "::1", 1);
  auto rpc = NewApp();
  EXPECT_NE(rpc->GetRpcServer(), nullptr);
  EXPECT_EQ(ReadAppSettings().host, "::1");
}

TEST_F(AppTest, ServerLimitsFromSettingsWhereNoneIsLifted) {
  const auto d = ReadAppSettings().server;
  EXPECT_EQ(d.read_header_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.read_timeout, std::chrono::seconds(60));
  EXPECT_EQ(d.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(d.max_connections, 4096u);
  EXPECT_EQ(d.body_limit, size_t{32} << 20);
  EXPECT_EQ(d.header_limit, 1u << 20);
  EXPECT_EQ(d.max_buffered_bytes, uint64_t{256} << 20);

  config::SetFileValue("service.readHeaderTimeout", "3");
  config::SetFileValue("service.maxConnections", "0x10");
  config::SetFileValue("service.maxHeaderBytes", "99999999999");
  // 0, a negative value or text that reads 0 keep the built-in limit.
  config::SetFileValue("service.readTimeout", "0");
  config::SetFileValue("service.idleTimeout", "-5");
  config::SetFileValue("service.maxBodyBytes", "lots");
  config::SetFileValue("service.maxBufferedBytes", "65536");
  const auto s = ReadAppSettings().server;
  EXPECT_EQ(s.max_buffered_bytes, 65536u);
  EXPECT_EQ(s.read_header_timeout, std::chrono::seconds(3));
  EXPECT_EQ(s.max_connections, 16u);
  EXPECT_EQ(s.header_limit, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(s.read_timeout, d.read_timeout);
  EXPECT_EQ(s.idle_timeout, d.idle_timeout);
  EXPECT_EQ(s.body_limit, d.body_limit);
}

TEST(ConnectionCap, LeavesTheReserveOfTheOpenFileLimit) {
  struct Case {
    size_t configured;
    uint64_t open_files;
    size_t cap;
  };
  const Case cases[] = {
      {4096, 20000, 4096},  // the setting, well within the limit
      {4096, 4096, 3840},   // the limit less the reserve
      {4096, 1024, 768},
      {4096, 300, 44},
      {4096, 256, 1},  // no room left: one connection still serves
      {4096, 0, 4096},  // limit unknown: the setting
      {4096, UINT64_MAX, 4096},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConnectionCap(c.configured, c.open_files), c.cap) << c.configured << " " << c.open_files;
}

TEST(SignalName, UsesTheConventionalNames) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace service::app
