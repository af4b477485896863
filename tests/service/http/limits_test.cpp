// The server's time limits, size caps and connection cap over real loopback
// connections, and requests that block without holding up any other.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/http/http.h"
#include "service/http/task_pool.h"
#include "service/restful-api/error_handler.h"
#include "support/proc_status.h"

namespace service::http {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// Polls done on the calling thread every 5 ms until it holds or the bound passes. The last call
// after the deadline catches a condition that came true during the final sleep. done may run many
// times, so it should only look at state, not change it.
template <class F>
bool Eventually(F done, std::chrono::seconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A gate that hanging handlers wait on, counting those inside.
class Gate {
 public:
  // The count only rises, so it tells how many handlers have ever arrived, not how many are
  // blocked now. The same condition variable wakes both the handlers and WaitInside, which is why
  // an arrival notifies everyone.
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Gives up after 60 s without saying so. A test that depends on the number must check inside()
  // afterwards.
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  // Opening is for good: open_ is never reset, so a handler that enters later passes straight
  // through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// A server with its routes, middleware and serving thread, plus the client side that talks to it.
// /hello answers at once, while /hang blocks in the gate until a test opens it or the fixture is
// destroyed.
class Live {
 public:
  explicit Live(ServerOptions options) : server(options) {
    CorsConfig cors;
    cors.expose_headers = {"count", "token"};
    server.Use(Cors(cors));
    // Refusals sent for requests that never reach a handler need their own registration. It takes
    // the same settings, so the tests can expect the same CORS headers on them.
    server.UseForRefusals(Cors(cors));
    server.SetErrorHandler(restful::HTTPErrorHandler);
    server.GET("/hello", [](Exchange& x) {
      x.response().String(200, "hi");
      return Outcome();
    });
    server.POST("/hello", [](Exchange& x) {
      x.response().String(200, "got " + x.request().body);
      return Outcome();
    });
    server.GET("/hang", [this](Exchange& x) {
      gate.Enter();
      x.response().String(200, "released");
      return Outcome();
    });
    server.POST("/hang", [this](Exchange& x) {
      gate.Enter();
      x.response().String(200, "released " + std::to_string(x.request().body.size()));
      return Outcome();
    });
    // Port 0 lets the system pick a free port. Listening before the thread starts means Port() is
    // known, and a client can already connect, when the constructor returns. A false result means
    // no error.
    EXPECT_FALSE(server.Listen("127.0.0.1:0"));
    serving = std::jthread([this] { server.Serve(); });
  }
  // The gate opens first so that no handler stays blocked while the server shuts down. Close then
  // makes Serve return, without which the join of the serving thread would never end.
  ~Live() {
    gate.Open();
    server.Close();
  }

  tcp::socket Connect() {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())));
    // No read in a test may hang the suite.
    timeval tv{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }
  // This form of write throws when it fails. Tests in which the server may cut the connection
  // during the write call the overload with an error code instead.
  static void Send(tcp::socket& s, const std::string& text) { boost::asio::write(s, boost::asio::buffer(text)); }
  // Everything the server sends until it closes the connection.
  static std::string ReadToClose(tcp::socket& s) {
    std::string data;
    char buf[4096];
    // End of stream and a reset both set ec and end the loop, and a failed read adds zero bytes.
    // What arrived before the close is therefore kept, and an empty result means the server sent
    // nothing that was read.
    boost::system::error_code ec;
    while (!ec) data.append(buf, s.read_some(boost::asio::buffer(buf), ec));
    return data;
  }
  // One reply on a kept-alive connection.
  static std::string ReadReply(tcp::socket& s) {
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) {
      data.append(buf, s.read_some(boost::asio::buffer(buf), ec));
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The text searched for is 16 characters long, so the number starts at cl + 16 and stoul
      // stops at the line end. For the body "hi" the length is 2, and the reply is complete once
      // data holds the head, the 4 bytes of the blank line and 2 more. A reply without the header
      // counts as having no body.
      auto cl = data.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
      if (data.size() >= end + 4 + len) break;
    }
    return data;
  }

  Gate gate;
  Server server;
  boost::asio::io_context io;
  // Declared last so that it is destroyed first: the thread is joined while the gate and the
  // server it uses still exist.
  std::jthread serving;
};

TEST(ServerLimits, RefusalsAreJsonWithCorsAndCloseTheConnection) {
  ServerOptions o;
  // Long enough that a loaded machine does not turn a size refusal into a
  // time-out; the time-out cases wait this long.
  o.read_header_timeout = 1s;
  o.read_timeout = 1s;
  // The cases below are sized against these caps: a declared body of 5000 bytes is over 1024, and
  // a 4096-byte header value is over 2048. The two slow cases stay within both caps and stop
  // halfway, so only the timers can end them.
  o.body_limit = 1024;
  o.header_limit = 2048;
  Live live(o);
  struct Case {
    std::string name;
    std::string sent;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"head too slow", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Par", "HTTP/1.1 408 Request Timeout",
       R"({"_other":"Request Timeout"})"},
      {"body too slow", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout", R"({"_other":"Request Timeout"})"},
      {"body too large", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", R"({"_other":"Payload Too Large"})"},
      {"head too large", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", R"({"_other":"Request Header Fields Too Large"})"},
      {"malformed", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"_other":"Bad Request"})"},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection because the refusal ends the old one. That ReadToClose
    // returns at the end of the stream is itself part of what is checked.
    auto s = live.Connect();
    Live::Send(s, c.sent);
    const std::string reply = Live::ReadToClose(s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Access-Control-Expose-Headers: count,token\r\n"), std::string::npos) << c.name;
    EXPECT_NE(reply.find("Content-Type: application/json; charset=UTF-8\r\n"), std::string::npos) << c.name;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
    // Anchoring the blank line, the body and the newline to the end of the reply shows that the
    // body is exactly this JSON, with nothing before or after it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body + "\n")) << c.name << ": " << reply;
  }
  // The server goes on serving.
  auto s = live.Connect();
  Live::Send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Live::ReadReply(s).starts_with("HTTP/1.1 200 OK")) ;
}

// This process's resident memory, in bytes.
uint64_t ResidentBytes() { return static_cast<uint64_t>(std::max(0L, testsupport::StatusKiB("VmRSS"))) * 1024; }

// Checks the status line, both CORS headers, the content type, the close header and the exact body
// of a refusal. Failure messages show only the first 300 characters, to stay readable if a reply
// is long.
void ExpectJsonRefusal(const std::string& reply, const std::string& status_line, const std::string& body) {
  EXPECT_TRUE(reply.starts_with(status_line)) << reply.substr(0, 300);
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << reply.substr(0, 300);
  EXPECT_NE(reply.find("Access-Control-Expose-Headers: count,token\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Content-Type: application/json; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + body + "\n")) << reply.substr(0, 300);
}

TEST(ServerLimits, EndlessChunkLinesAndTrailersAreRefusedInBoundedMemory) {
  // The default limits: a 1 MiB head.
  Live live(ServerOptions{});
  const std::string head = "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;   // sent once
    std::string filler;  // then sent again and again
  };
  const Case cases[] = {
      {"chunk-size digits", head + "1", "0000000000000000"},
      {"chunk extension", head + "5;name=", "vvvvvvvvvvvvvvvv"},
      {"trailer field", head + "5\r\nhello\r\n0\r\nX-Trailer: ", "tttttttttttttttt"},
      {"trailer section", head + "0\r\n", "X-Trailer: t\r\n"},
  };
  // Without a bound the server would hold all of it.
  constexpr uint64_t kSentAtMost = uint64_t{512} << 20;
  // Sending up to 512 MiB while allowing 64 MiB of growth leaves a wide gap, so ordinary
  // allocation noise does not look like a server that stores its input.
  constexpr uint64_t kGrowthAtMost = uint64_t{64} << 20;
  for (const auto& c : cases) {
    auto s = live.Connect();
    const uint64_t before = ResidentBytes();
    // Starts at the earlier reading and is only ever raised, so the unsigned subtraction below
    // cannot wrap. Only the sender writes it.
    std::atomic<uint64_t> peak{before};
    // Sending needs its own thread: a write can block once the server stops reading, and this
    // thread must be free to read the reply meanwhile.
    std::jthread sender([&] {
      std::string block;
      while (block.size() < (64u << 10)) block += c.filler;
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(c.start), ec);
      // The server is expected to hang up in the middle of this, so a failed write is the normal
      // way out. The byte count only stops the loop when no refusal comes.
      for (uint64_t sent = 0; !ec && sent < kSentAtMost; sent += block.size()) {
        boost::asio::write(s, boost::asio::buffer(block), ec);
        if (sent % (1u << 20) == 0) peak = std::max(peak.load(), ResidentBytes());
      }
    });
    const std::string reply = Live::ReadToClose(s);
    // The peak is read only after the join, when the sender can no longer change it.
    sender.join();
    ExpectJsonRefusal(reply, "HTTP/1.1 400 Bad Request", R"({"_other":"Bad Request"})");
    EXPECT_LT(peak - before, kGrowthAtMost) << c.name;
  }
  auto s = live.Connect();
  Live::Send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Live::ReadReply(s).starts_with("HTTP/1.1 200 OK"));
}

TEST(ServerLimits, BodiesPastTheBufferedBudgetAreRefusedAtOnce) {
  ServerOptions o;
  // The budget is 65536 bytes, and the sizes below are chosen around it.
  o.max_buffered_bytes = 64 << 10;
  Live live(o);
  const std::string busy = R"({"_other":"Service Unavailable"})";
  {
    // A known length past the budget: refused before any of the body is sent.
    auto s = live.Connect();
    Live::Send(s, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n");
    ExpectJsonRefusal(Live::ReadToClose(s), "HTTP/1.1 503 Service Unavailable", busy);
  }
  {
    // Chunks that together pass it: refused at the chunk that would.
    auto s = live.Connect();
    Live::Send(s, "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size is hexadecimal: 8000 is 32768 bytes, so two chunks come to exactly 65536 and
    // use up the budget.
    const std::string chunk = "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
    Live::Send(s, chunk + chunk);
    // Only the size line of the third chunk is sent. The refusal must come from the announced
    // size, since no data of that chunk ever arrives.
    Live::Send(s, "8000\r\n");
    ExpectJsonRefusal(Live::ReadToClose(s), "HTTP/1.1 503 Service Unavailable", busy);
  }
  // The budget is shared: a body held by its handler leaves less for others.
  const std::string body(40 << 10, 'b');
  const std::string post = "POST /hang HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  auto held = live.Connect();
  Live::Send(held, post);
  // The handler must be holding its 40960 bytes before the second request goes out. Together they
  // would need 81920, which is over 65536, though either one fits alone.
  live.gate.WaitInside(1);
  auto refused = live.Connect();
  Live::Send(refused, post);
  ExpectJsonRefusal(Live::ReadToClose(refused), "HTTP/1.1 503 Service Unavailable", busy);
  // The gate stays open from here on, so the later request to /hang does not block either.
  live.gate.Open();
  EXPECT_NE(Live::ReadReply(held).find("released 40960"), std::string::npos);
  // Given back once handled: the same request fits again.
  auto again = live.Connect();
  Live::Send(again, post);
  EXPECT_NE(Live::ReadReply(again).find("released 40960"), std::string::npos);
  // Polled, because the client can have the reply in hand before the server has given the bytes
  // back.
  EXPECT_TRUE(Eventually([&] { return live.server.BufferedBytes() == 0; }));
}

TEST(ServerLimits, SilentAndIdleConnectionsCloseWithoutAReply) {
  ServerOptions o;
  o.read_header_timeout = 1s;
  o.idle_timeout = 300ms;
  Live live(o);
  // Connected, nothing sent: closed, nothing said.
  auto silent = live.Connect();
  // An empty result shows two things: the server closed the connection, and it sent no 408 as it
  // does for a head that was begun and not finished.
  EXPECT_EQ(Live::ReadToClose(silent), "");
  // Kept alive after a reply, then idle: closed, nothing said.
  auto idle = live.Connect();
  Live::Send(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Live::ReadReply(idle).starts_with("HTTP/1.1 200 OK"));
  // ReadReply has already taken the whole first reply, so anything read here would be an extra
  // message sent on the idle close.
  EXPECT_EQ(Live::ReadToClose(idle), "");
  EXPECT_TRUE(Eventually([&] { return live.server.Connections() == 0; }));
}

TEST(ServerLimits, KeptAliveConnectionIdleLongerThanTheHeadLimitStillServes) {
  // The head limit starts with the next request's first byte, not with the
  // previous reply.
  // (A second of head limit: a loaded machine under the sanitizers must
  // still read a short head within it.)
  ServerOptions o;
  o.read_header_timeout = 1s;
  o.idle_timeout = 20s;
  Live live(o);
  auto s = live.Connect();
  Live::Send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Live::ReadReply(s).starts_with("HTTP/1.1 200 OK"));
  // The pause is longer than the 1 s head limit and far shorter than the 20 s idle limit. Only a
  // head timer started by the previous reply would close the connection here.
  std::this_thread::sleep_for(2500ms);
  Live::Send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Live::ReadReply(s).starts_with("HTTP/1.1 200 OK"));
}

TEST(ServerLimits, ConnectionsPastTheCapAreClosedAtOnce) {
  ServerOptions o;
  o.max_connections = 3;
  Live live(o);
  // Declared after live, so the sockets are destroyed before the io_context they belong to.
  std::vector<tcp::socket> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(live.Connect());
    Live::Send(open.back(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for each reply makes sure the server has accepted and counted this connection before
    // the next one comes.
    ASSERT_TRUE(Live::ReadReply(open.back()).starts_with("HTTP/1.1 200 OK"));
  }
  auto extra = live.Connect();
  boost::system::error_code ec;
  // The server may already have closed this connection, so the write may fail. The error is taken
  // in ec and ignored, as only the absence of a reply matters.
  boost::asio::write(extra, boost::asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
  EXPECT_EQ(Live::ReadToClose(extra), "");
  // One goes; a new connection is served again.
  open.front().close();
  // Closing the client side does not lower the server's count at once. Connecting before it has
  // dropped could get the new connection refused as well.
  ASSERT_TRUE(Eventually([&] { return live.server.Connections() < 3; }));
  auto next = live.Connect();
  Live::Send(next, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Live::ReadReply(next).starts_with("HTTP/1.1 200 OK"));
}

TEST(ServerConcurrency, HangingHandlersHoldUpNoOtherRequest) {
  Live live(ServerOptions{});
  constexpr int kHanging = 64;
  std::vector<tcp::socket> hanging;
  for (int i = 0; i < kHanging; ++i) {
    hanging.push_back(live.Connect());
    Live::Send(hanging.back(), "GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  live.gate.WaitInside(kHanging);
  // WaitInside may have timed out, so the number is checked here. With fewer handlers blocked, the
  // rest of the test would prove less than it claims.
  ASSERT_EQ(live.gate.inside(), kHanging);
  // Every other request is answered while they hang.
  for (const char* request : {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n",
                              "OPTIONS /hang HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    auto s = live.Connect();
    Live::Send(s, request);
    const std::string reply = Live::ReadReply(s);
    // The three requests cover a handler, an unknown path and a preflight. The preflight names
    // /hang but is answered by the CORS middleware with a 2xx status, so it never enters the gate.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 2") || reply.starts_with("HTTP/1.1 404")) << reply;
  }
  live.gate.Open();
  for (auto& s : hanging) EXPECT_NE(Live::ReadReply(s).find("released"), std::string::npos);
}

TEST(TaskPool, EveryTaskRunsAtOnceAndIdleThreadsEnd) {
  // The thread limit of 100 is well above the 24 tasks, so the limit itself never makes a task
  // wait.
  TaskPool pool({.max_threads = 100, .keep_idle = 2, .idle_limit = 50ms});
  // Each task waits for all the others to have started: only possible when
  // none waits behind another.
  constexpr int kTasks = 24;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, while done is atomic because the test thread reads it without the lock.
  int started = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // A task counts as done only if it saw all 24 started. If one were queued behind another,
      // started would stop short of 24 and the waiting tasks would not finish in time.
      if (cv.wait_for(lock, 60s, [&] { return started == kTasks; })) ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return done == kTasks; }));
  EXPECT_GE(pool.Threads(), 2u);
  // The pool may shrink only after threads have sat idle for 50 ms, so the drop to the two kept
  // threads is polled.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() <= 2; }));
  // What is left still serves, and a throwing task harms nothing.
  pool.Post([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace service::http
