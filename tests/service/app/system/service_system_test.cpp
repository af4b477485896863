// Starts the real program and checks what an operator sees: usage and exit
// statuses, the error replies of the HTTP server, and the orderly shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio.hpp>
#include <future>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "system/program.h"

namespace {
namespace fs = std::filesystem;
using systest::FreePort;

// The program with its arguments and extra environment.
struct Program : systest::Program {
  Program(std::vector<std::string> args, const std::vector<std::string>& env,
          std::vector<std::string> launcher = {})
      : systest::Program(std::move(args), env, "service_system_", std::move(launcher)) {}
};
using boost::asio::ip::tcp;

// One HTTP/1.1 exchange over a fresh connection; retries the connect while
// the program starts (bounded).
std::string Request(int port, const std::string& text) {
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 250; ++attempt) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    boost::asio::write(s, boost::asio::buffer(text), ec);
    std::string reply;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      reply.append(buf, n);
      if (ec) break;
    }
    return reply;
  }
  return "";
}

std::string Body(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST(ServiceSystem, CommandLineUsageAndBadFlags) {
  Program help({"-h"}, {});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stderr().find("-configSuffix string"), std::string::npos) << help.Stderr();
  Program bad({"-nope"}, {});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_EQ(bad.Stderr().rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << bad.Stderr();
  EXPECT_EQ(bad.Stderr().find("版本"), std::string::npos);  // nothing else ran
}

TEST(ServiceSystem, ServesErrorRepliesAndShutsDownOnInterrupt) {
  const int port = FreePort();
  Program p({}, {"SERVICE.ENABLE=true", "SERVICE.PORT=" + std::to_string(port), "LOG.LEVEL=debug"});
  const std::string missing = Request(port, "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
  EXPECT_EQ(Body(missing), "{\"_other\":\"Not Found\"}\n");
  EXPECT_NE(missing.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(missing.find("Access-Control-Expose-Headers: count,token\r\n"), std::string::npos);
  EXPECT_NE(missing.find("Content-Type: application/json; charset=UTF-8\r\n"), std::string::npos);

  const std::string pretty = Request(port, "GET /x?pretty HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(pretty), "{\n  \"_other\": \"Not Found\"\n}\n");

  const std::string preflight = Request(port, "OPTIONS /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preflight.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Methods: GET,HEAD,PUT,PATCH,POST,DELETE\r\n"), std::string::npos);
  EXPECT_NE(preflight.find("Access-Control-Allow-Headers: Authorization,Origin,Content-Type,Accept\r\n"),
            std::string::npos);

  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stdout().find("收到关闭信号{interrupt} \n"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("关闭服务, interrupt"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stderr().find(" 版本:  v0.1.0\n"), std::string::npos) << p.Stderr();
}

TEST(ServiceSystem, TerminateEndsTheServiceWithStatusZero) {
  const int port = FreePort();
  Program p({}, {"SERVICE.ENABLE=1", "SERVICE.PORT=" + std::to_string(port)});
  EXPECT_NE(Request(port, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"), "");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stdout().find("收到关闭信号{terminated} \n"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stderr().find("读取配置错误, Config File \"config\" Not Found in "), std::string::npos) << p.Stderr();
}

TEST(ServiceSystem, PortsThatCannotBeBoundEndTheProcessWithStatusOne) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  Program http({}, {"SERVICE.ENABLE=true", "SERVICE.HOST=127.0.0.1", "SERVICE.PORT=" + port});
  EXPECT_EQ(http.Wait(), 1);
  EXPECT_NE(http.Stdout().find("level=error"), std::string::npos) << http.Stdout();
  Program rpc({}, {"SERVICE.RPCENABLE=true", "SERVICE.HOST=127.0.0.1", "SERVICE.RPCPORT=" + port});
  EXPECT_EQ(rpc.Wait(), 1);
  EXPECT_NE(rpc.Stdout().find("level=error"), std::string::npos) << rpc.Stdout();
}

TEST(ServiceSystem, RpcAndProfilingServersRunWhenEnabled) {
  const int rpc_port = FreePort();
  const int pprof_port = FreePort();
  const int http_port = FreePort();
  // tcmalloc preloaded, as an operator does for heap profiles.
  Program p({}, {"SERVICE.RPCENABLE=true", "SERVICE.RPCPORT=" + std::to_string(rpc_port), "SERVICE.PPROFENABLE=true",
                 "SERVICE.PPROFPORT=" + std::to_string(pprof_port), "SERVICE.PORT=" + std::to_string(http_port),
                 "LD_PRELOAD=libtcmalloc.so.4", "TCMALLOC_SAMPLE_PARAMETER=524288"});
  const std::string index = Request(pprof_port, "GET /debug/pprof/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(index.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << index;
  {
    // The servers are up, and service.enable is off: nothing listens on the HTTP port.
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(http_port)), ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
  }
  EXPECT_NE(index.find("profile?seconds="), std::string::npos);
  const std::string stats =
      Request(pprof_port, "GET /debug/pprof/heapstats HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(stats.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stats;
  const std::string heap = Request(pprof_port, "GET /debug/pprof/heap HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(heap.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << heap;
  EXPECT_NE(Body(heap).find("heap"), std::string::npos) << Body(heap).substr(0, 200);
  // No service is registered: every call is answered UNIMPLEMENTED.
  {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc_port), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/some.Service/Method", grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(status); });
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stderr().find("Rpc Server Port: " + std::to_string(rpc_port) + "\n"), std::string::npos)
      << p.Stderr();
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(ServiceSystem, RaisesTheOpenFileLimitAndKeepsAReserveFromConnections) {
  {
    // A soft limit of 1024 under a hard one of 4096: raised to 4096.
    const int port = FreePort();
    Program p({}, {"SERVICE.ENABLE=true", "SERVICE.PORT=" + std::to_string(port)},
              {"prlimit", "--nofile=1024:4096", "--"});
    ASSERT_NE(Request(port, "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"), "") << p.Out();
    EXPECT_EQ(OpenFileLimits(p.pid()), std::make_pair(std::string("4096"), std::string("4096")));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Out();
    // 4096 less the reserve is within service.maxConnections: nothing said.
    EXPECT_EQ(p.Out().find("HTTP connections at most"), std::string::npos) << p.Out();
  }
  {
    // 320 descriptors: 64 connections at most, the next one closed at once.
    const int port = FreePort();
    Program p({}, {"SERVICE.ENABLE=true", "SERVICE.PORT=" + std::to_string(port), "LOG.LEVEL=warn"},
              {"prlimit", "--nofile=320:320", "--"});
    ASSERT_NE(Request(port, "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"), "") << p.Out();
    boost::asio::io_context io;
    const tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    const std::string get = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
    auto reply = [](tcp::socket& s) {
      std::string data;
      char buf[4096];
      boost::system::error_code ec;
      while (!ec && data.find("}\n") == std::string::npos)
        data.append(buf, s.read_some(boost::asio::buffer(buf), ec));
      return data;
    };
    std::vector<tcp::socket> open;
    for (int i = 0; i < 64; ++i) {
      open.emplace_back(io).connect(server);
      boost::asio::write(open.back(), boost::asio::buffer(get));
      ASSERT_EQ(reply(open.back()).rfind("HTTP/1.1 404", 0), 0u) << i;
    }
    tcp::socket extra(io);
    extra.connect(server);
    timeval tv{20, 0};  // a connection the server kept would hang the read
    ::setsockopt(extra.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    boost::asio::write(extra, boost::asio::buffer(get), ec);
    EXPECT_EQ(reply(extra), "");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Out();
    EXPECT_NE(p.Out().find("HTTP connections at most 64: open-file limit 320"), std::string::npos) << p.Out();
  }
}

}  // namespace
