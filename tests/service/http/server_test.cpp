/*
 * Tests the server in two ways: requests passed directly to ServeRequest for middleware order and
 * error handling, and raw HTTP/1.1 over loopback sockets for the connection side. For the socket
 * tests, a fixture listens on a free port and runs Serve on its own thread, then closes the server
 * and joins the thread before looking at Serve's result. The last tests cover listening itself.
 */
#include "service/http/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "service/http/http.h"

namespace service::http {
namespace {

using boost::asio::ip::tcp;

TEST(Server, MiddlewareOrderAndErrorsOfRoutedAndUnroutedRequests) {
  Server server;
  std::vector<std::string> trace;
  // Builds a middleware that notes its name before calling the next one, so trace shows the order
  // from the outside in.
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](HandlerFunc next) -> HandlerFunc {
      return [&trace, name, next](Exchange& x) {
        trace.push_back(name);
        return next(x);
      };
    };
  };
  server.Use(mark("outer"));
  server.Use(mark("inner"));
  std::vector<std::string> errors;
  server.SetErrorHandler([&errors](const Outcome& e, Exchange& x) {
    errors.push_back(e.text());
    // Without the committed check, the failure after a written reply would replace the body that
    // the handler had already sent.
    if (!x.response().committed()) x.response().String(e.As<HttpError>() ? e.As<HttpError>()->code() : 400, e.text());
  });
  auto g = server.Group("/g", {mark("group")});
  g.GET("/ok", [](Exchange& x) {
    x.response().String(201, "made");
    return Outcome();
  });
  g.GET("/written-then-failed", [](Exchange& x) {
    x.response().String(200, "kept");
    return Outcome(Error("late failure"));
  });

  auto ok = server.ServeRequest(Request::Make("GET", "/g/ok"));
  EXPECT_EQ(ok.status(), 201);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "group"}));

  trace.clear();
  auto missing = server.ServeRequest(Request::Make("GET", "/nowhere"));
  EXPECT_EQ(missing.status(), 404);
  // Server-wide middleware also runs when no route matches, but the group's does not, as it
  // belongs to the routes added through the group.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
  auto wrong = server.ServeRequest(Request::Make("DELETE", "/g/ok"));
  EXPECT_EQ(wrong.status(), 405);
  EXPECT_EQ(errors, (std::vector<std::string>{"code=404, message=Not Found", "code=405, message=Method Not Allowed"}));

  auto kept = server.ServeRequest(Request::Make("GET", "/g/written-then-failed"));
  // The handler wrote its reply and then returned an error. The client keeps the 200, and the
  // error still reaches the error handler.
  EXPECT_EQ(kept.status(), 200);
  EXPECT_EQ(kept.body(), "kept");
  EXPECT_EQ(errors.back(), "late failure");
}

TEST(HttpError, TextNamesCodeMessageAndCause) {
  EXPECT_EQ(HttpError(404).Text(), "code=404, message=Not Found");
  EXPECT_EQ(HttpError(415, "", Error("bad type")).Text(), "code=415, message=Unsupported Media Type, internal=bad type");
  EXPECT_EQ(HttpError(400, "Syntax error").Text(), "code=400, message=Syntax error");
  Outcome plain = Error("x");
  // An Outcome is true when it holds an error, the reverse of a success flag. An empty Error, as
  // in the last check, counts as ok.
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.As<HttpError>(), nullptr);
  EXPECT_NE(plain.As<PlainError>(), nullptr);
  EXPECT_TRUE(Outcome(Error()).ok());
}

// A real server on a loopback port, driven by raw HTTP/1.1.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.body_limit = 1024;
    server = std::make_unique<Server>(options);
    server->GET("/hello", [](Exchange& x) {
      x.response().headers().Set("X-Path", x.request().path);
      x.response().String(200, "hi " + x.request().QueryParam("name").value_or("") + x.request().remote_address.substr(0, 0));
      return Outcome();
    });
    server->POST("/echo", [](Exchange& x) {
      x.response().Send(200, x.request().ContentType(), x.request().body);
      return Outcome();
    });
    // Listening happens before the thread starts, so the port is known and clients can connect by
    // the time SetUp ends.
    ASSERT_FALSE(server->Listen("127.0.0.1:0"));
    port = server->Port();
    ASSERT_GT(port, 0);
    serving = std::jthread([this] { serve_error = server->Serve(); });
  }
  void TearDown() override {
    server->Close();
    // Assigning an empty jthread joins the old one. Only after that may serve_error be read, since
    // the serving thread writes it. A test may have closed the server and joined already, so both
    // steps must bear repeating.
    serving = {};
    EXPECT_FALSE(serve_error) << serve_error.text();
  }

  tcp::socket Connect() {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    return s;
  }
  // Sends the request text and reads one reply (up to the end of its body).
  static std::string Exchange1(tcp::socket& s, const std::string& request) {
    boost::asio::write(s, boost::asio::buffer(request));
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      data.append(buf, n);
      auto end = data.find("\r\n\r\n");
      // Checked after the append, so bytes that came before the connection ended are still
      // returned.
      if (ec) break;
      if (end == std::string::npos) continue;
      auto cl = data.find("Content-Length: ");
      // The number follows the 16 characters of the header name, colon and space. For a 3-byte
      // body, reading stops once data reaches the end of the head plus 4 plus 3, which leaves the
      // connection open for the next request.
      size_t len = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
      if (data.size() >= end + 4 + len) break;
    }
    return data;
  }

  boost::asio::io_context io;
  std::unique_ptr<Server> server;
  int port = 0;
  std::jthread serving;
  Error serve_error;
};

TEST_F(LiveServer, ServesKeepAliveRequestsAndHeadWithoutBody) {
  auto s = Connect();
  auto a = Exchange1(s, "GET /hello?name=a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  EXPECT_NE(a.find("X-Path: /hello\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\n\r\nhi a"), std::string::npos);
  auto b = Exchange1(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(b.find("Content-Type: text/x\r\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\r\n\r\nabc"), std::string::npos);
  // GET routes do not serve HEAD; the error reply to HEAD carries no body.
  auto head = Exchange1(s, "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST_F(LiveServer, OversizedOrMalformedRequestsGetAnErrorAndTheServerGoesOn) {
  {
    auto s = Connect();
    // The body of 5000 bytes is over the fixture's limit of 1024. Each bad request gets its own
    // connection, so the check that follows is about the server and not about a damaged stream.
    auto r = Exchange1(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'));
    EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;
  }
  {
    auto s = Connect();
    auto r = Exchange1(s, "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r;
  }
  auto s = Connect();
  EXPECT_EQ(Exchange1(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  // Long bearer tokens are ordinary: headers well past 8 KB are accepted.
  const std::string token(20000, 't');
  EXPECT_EQ(Exchange1(s, "GET /hello HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n")
                .rfind("HTTP/1.1 200", 0),
            0u);
}

TEST_F(LiveServer, CloseEndsServeAndDropsOpenConnectionsAtOnce) {
  auto idle = Connect();
  EXPECT_EQ(Exchange1(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_FALSE(server->Close());
  serving = {};  // Serve has returned
  char c;
  boost::system::error_code ec;
  // Either an orderly end or a reset sets ec, and both count as closed. A connection left open
  // would make this read block.
  idle.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the kept-alive connection must be closed";
  boost::system::error_code connect_ec;
  tcp::socket again(io);
  again.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), connect_ec);
  EXPECT_TRUE(connect_ec) << "the listener must be closed";
}

TEST(ServerListen, ReportsAnAddressInUseOrUnusable) {
  Server first;
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  Server second;
  // The first server still holds this port, so the second one must fail and name the address in
  // its error.
  auto err = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("listen tcp 127.0.0.1:"), std::string::npos) << err.text();
  // A port number goes up to 65535, so this address can never be listened on.
  EXPECT_TRUE(Server().Listen("127.0.0.1:99999"));
  Server never;
  EXPECT_TRUE(never.Serve());  // nothing to serve on
}

TEST(ServerListen, EmptyHostServesEveryInterfaceIncludingIpv4) {
  Server server;
  server.GET("/", [](Exchange& x) {
    x.response().String(200, "any");
    return Outcome();
  });
  ASSERT_FALSE(server.Listen(":0"));
  std::jthread serving([&server] { server.Serve(); });
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())));
  // Asking the server to close after the reply lets the loop below read until the end of the
  // stream instead of working out the body length.
  boost::asio::write(s, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string reply;
  char buf[1024];
  boost::system::error_code ec;
  while (!ec) reply.append(buf, s.read_some(boost::asio::buffer(buf), ec));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  // Must come before the end of the test: the jthread joins when it is destroyed, and Serve does
  // not return until the server is closed.
  server.Close();
}

}  // namespace
}  // namespace service::http
