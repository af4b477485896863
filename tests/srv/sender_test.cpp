#include "srv/sender.h"

#include "srv/send_loop.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "srv/keepalive_server.h"
#include "srv/raw_server.h"

namespace srv {
namespace {

using testing::KeepAliveServer;
using testing::RawRequest;
using testing::RawServer;

std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

RawServer OkServer() {
  return RawServer([](size_t, const RawRequest&) { return RawServer::Reply(200, "ok"); });
}

TEST(Sender, WireFormOfTypicalRequests) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers, params;
    std::string request_line;
    std::vector<std::string> lines;   // header lines present exactly
    std::vector<std::string> absent;  // header names absent
  };
  const Case cases[] = {
      {"default POST", "", "/p", {}, {}, "POST /p HTTP/1.1",
       {"Content-Type: application/json", "Content-Length: 7", "Accept-Encoding: gzip"},
       {"Accept", "Expect"}},
      {"lower-case get with params on a query", "get", "/p?k=1", {}, {{"b", "2"}, {"a", "x y"}},
       "get /p?k=1&a=x+y&b=2 HTTP/1.1", {"Content-Type: application/json", "Content-Length: 7"}, {}},
      {"GET carries the body but no content type", "GET", "/g", {}, {}, "GET /g HTTP/1.1",
       {"Content-Length: 7"}, {"Content-Type"}},
      {"gateway content type, canonical names", "PUT", "/x",
       {{"content-type", "text/plain"}, {"x-api-key", "s3cret"}}, {}, "PUT /x HTTP/1.1",
       {"Content-Type: text/plain", "X-Api-Key: s3cret"}, {"Accept"}},
      {"JSON content type set: Accept follows it", "POST", "/j",
       {{"Content-Type", "application/json; charset=utf-8"}}, {}, "POST /j HTTP/1.1",
       {"Accept: application/json; charset=utf-8"}, {}},
      {"dot segments stay as written", "POST", "/a/../b/./c", {}, {}, "POST /a/../b/./c HTTP/1.1", {}, {}},
  };
  for (const auto& c : cases) {
    RawServer server = OkServer();
    HttpRequest req{c.method, server.Url(c.path), c.headers, c.params, 0, "payload"};
    auto reply = Send(req);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].RequestLine(), c.request_line) << c.name;
    EXPECT_EQ(got[0].body, "payload") << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(got[0].HasLine(l)) << c.name << ": " << l << "\n" << got[0].head;
    for (const auto& n : c.absent) EXPECT_FALSE(got[0].HasHeader(n)) << c.name << ": " << n << "\n" << got[0].head;
    EXPECT_TRUE(got[0].HasLine("User-Agent: " + UserAgent())) << c.name;
  }
}

TEST(Sender, PayloadsFromOneThreadCarryNothingOfTheOnesBefore) {
  // One thread's sends share a reset curl handle: a HEAD, a header or a
  // method must not leak into the next payload.
  RawServer server = OkServer();
  const HttpRequest sends[] = {
      {"HEAD", server.Url("/1"), {{"X-Key", "k1"}}, {}, 0, "one"},
      {"PUT", server.Url("/2"), {{"X-Key", "k2"}}, {}, 0, "two"},
      {"POST", server.Url("/3"), {}, {}, 0, "three"},
  };
  for (const auto& request : sends) ASSERT_TRUE(Send(request).ok()) << request.method;
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].RequestLine(), "HEAD /1 HTTP/1.1");
  EXPECT_EQ(got[1].RequestLine(), "PUT /2 HTTP/1.1");
  EXPECT_EQ(got[1].body, "two");
  EXPECT_TRUE(got[1].HasLine("X-Key: k2"));
  EXPECT_EQ(got[2].RequestLine(), "POST /3 HTTP/1.1");
  EXPECT_EQ(got[2].body, "three");
  EXPECT_FALSE(got[2].HasHeader("X-Key")) << got[2].head;
}

TEST(Sender, RepliesAreReturnedWhateverTheirStatus) {
  RawServer server([](size_t i, const RawRequest&) {
    if (i == 0) return RawServer::Reply(500, "  error\n");
    return RawServer::Reply(200, Gzip("{\"zipped\":true}"), "Content-Encoding: gzip\r\n");
  });
  auto failed = Send({"POST", server.Url(), {}, {}, 0, "[]"});
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "  error\n");
  auto zipped = Send({"POST", server.Url(), {}, {}, 0, "[]"});
  ASSERT_TRUE(zipped.ok()) << zipped.error().text();
  EXPECT_EQ(zipped->body, "{\"zipped\":true}");
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(Sender, TransportFailuresAreErrors) {
  int closed_port;
  { closed_port = OkServer().port(); }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string url;
    std::string contains;
  };
  const std::string with_password =
      "http://bob:pw-s3cret@127.0.0.1:" + std::to_string(closed_port) + "/";
  const Case cases[] = {
      {refused, "POST \"" + refused + "\": "},
      {with_password, "POST \"http://bob:xxxxx@127.0.0.1:"},
      {"127.0.0.1:8080/x", "unsupported protocol scheme"},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"gopher://127.0.0.1/x", "unsupported protocol scheme"},
      {"", "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    auto reply = Send({"POST", c.url, {}, {}, 0, "x"});
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_NE(reply.error().text().find(c.contains), std::string::npos)
        << c.url << " -> " << reply.error().text();
    EXPECT_EQ(reply.error().text().find("s3cret"), std::string::npos) << reply.error().text();
  }
  // Query values, of the URL and of the params, are masked in the text; the names stay.
  auto queried = Send({"POST", refused + "?site=s3cret", {}, {{"apikey", "k-s3cret"}}, 0, "x"});
  ASSERT_FALSE(queried.ok());
  EXPECT_EQ(queried.error().text().rfind("POST \"" + refused + "?site=xxxxx&apikey=xxxxx\": ", 0), 0u)
      << queried.error().text();
  EXPECT_EQ(queried.error().text().find("s3cret"), std::string::npos) << queried.error().text();
}

TEST(Sender, MethodThatIsNotATokenIsRefusedAndNothingSent) {
  RawServer server = OkServer();
  for (std::string method : {"PUT /smuggled HTTP/1.1\r\nX-Injected: 1\r\nX-Pad:", "GET ", "P(T"}) {
    auto reply = Send({method, server.Url(), {}, {}, 0, "x"});
    ASSERT_FALSE(reply.ok()) << method;
    EXPECT_EQ(reply.error().text().rfind("net/http: invalid method \"", 0), 0u) << reply.error().text();
    EXPECT_EQ(reply.error().text().find('\n'), std::string::npos) << "quoted with escapes";
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Sender, ReplyBodyIsCappedAt16MiBAfterDecompression) {
  constexpr size_t kCap = size_t{16} << 20;
  const std::string at_cap(kCap, 'a');
  RawServer server([&](size_t i, const RawRequest&) {
    switch (i) {
      case 0: return RawServer::Reply(200, at_cap);
      case 1: return RawServer::Reply(200, at_cap + "b");
      default:  // a small gzip that inflates past the cap
        return RawServer::Reply(200, Gzip(std::string(kCap + 1, '\0')), "Content-Encoding: gzip\r\n");
    }
  });
  auto fits = Send({"POST", server.Url(), {}, {}, 0, "x"});
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->body.size(), kCap);
  for (int i = 1; i <= 2; ++i) {
    auto over = Send({"POST", server.Url(), {}, {}, 0, "x"});
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().text().find("reply body larger than the limit of 16 MiB"), std::string::npos)
        << over.error().text();
  }
}

TEST(Sender, InjectedHeaderIsRefusedAndNothingSent) {
  RawServer server = OkServer();
  auto reply = Send({"POST", server.Url(), {{"X-A", "v\r\nX-Injected: 1"}}, {}, 0, "x"});
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().text().find("invalid header field value"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Sender, RedirectsAreFollowedWithinLimits) {
  // 302: the request turns into a GET without body; 307 repeats the POST.
  RawServer server([](size_t i, const RawRequest&) {
    if (i == 0) return RawServer::Reply(302, "", "Location: /second\r\n");
    if (i == 1) return RawServer::Reply(307, "", "Location: /third\r\n");
    return RawServer::Reply(200, "done");
  });
  auto reply = Send({"POST", server.Url("/first"), {}, {}, 0, "body"});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->body, "done");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].RequestLine(), "POST /first HTTP/1.1");
  EXPECT_EQ(got[1].RequestLine(), "GET /second HTTP/1.1");
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[2].RequestLine(), "GET /third HTTP/1.1");

  RawServer looping([](size_t, const RawRequest&) {
    return RawServer::Reply(307, "", "Location: /again\r\n");
  });
  auto loop = Send({"POST", looping.Url(), {}, {}, 0, "b"});
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(looping.Requests().size(), 11u);
  EXPECT_EQ(looping.Requests()[10].body, "b");
}

TEST(Sender, RedirectToAnotherSchemeIsRefused) {
  RawServer server([](size_t, const RawRequest&) {
    return RawServer::Reply(302, "", "Location: file:///etc/passwd\r\n");
  });
  auto reply = Send({"POST", server.Url(), {}, {}, 0, "b"});
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().text().find("unsupported protocol scheme \"file\""), std::string::npos)
      << reply.error().text();
}

TEST(Sender, TimeLimitEndsASlowExchange) {
  RawServer server([](size_t, const RawRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return RawServer::Reply(200, "late");
  });
  auto reply = Send({"POST", server.Url(), {}, {}, 1, "b"});
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().text().find("Client.Timeout"), std::string::npos) << reply.error().text();
}

// Endpoints are verified against the CA file the environment names, as
// other TLS clients do; verification itself is never switched off.
TEST(Sender, CaFileFromTheEnvironmentIsUsedForHttps) {
  setenv("CURL_CA_BUNDLE", "/nonexistent/endpoint-ca.pem", 1);
  RawServer server([](size_t, const RawRequest&) { return RawServer::Reply(200, "plain"); });
  auto reply = Send({"POST", "https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, {}, 5, "b"});
  unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().text().find("/nonexistent/endpoint-ca.pem"), std::string::npos)
      << reply.error().text();
}

// Connection reuse: only with a connection cache, only within that cache,
// and never past its Close.
TEST(SenderKeepAlive, ConnectionsAreReusedOnlyWithinOneCache) {
  struct Case {
    std::string name;
    bool cached;
    size_t opened;  // connections for five payloads
  };
  for (const Case& c : {Case{"fresh connection per payload", false, 5},
                        Case{"one kept-alive connection", true, 1}}) {
    KeepAliveServer server;
    auto connections = c.cached ? std::make_shared<Connections>() : nullptr;
    for (int i = 0; i < 5; ++i) {
      HttpRequest request{"POST", server.Url("/in"), {}, {}, 0, "p" + std::to_string(i)};
      request.connections = connections;
      auto reply = Send(request);
      ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().text();
      EXPECT_EQ(reply->body, "ok") << c.name;
    }
    EXPECT_EQ(server.Opened(), c.opened) << c.name;
    if (c.cached) {
      EXPECT_EQ(server.Closed(), 0u) << c.name;
    } else {
      EXPECT_TRUE(server.WaitClosed(5)) << c.name;  // each hung up after its reply
    }
  }

  // Two caches (two gateways) never share a connection, whichever thread sends.
  KeepAliveServer server;
  auto a = std::make_shared<Connections>();
  auto b = std::make_shared<Connections>();
  for (int i = 0; i < 3; ++i) {
    for (const auto& cache : {a, b}) {
      HttpRequest request{"POST", server.Url(), {}, {}, 0, "x"};
      request.connections = cache;
      ASSERT_TRUE(Send(request).ok());
      std::jthread([&] { ASSERT_TRUE(Send(request).ok()); }).join();
    }
  }
  EXPECT_EQ(server.Requests(), 12u);
  EXPECT_EQ(server.Opened(), 2u);
}

TEST(SenderKeepAlive, CloseHangsUpAndLaterSendsGetFreshConnections) {
  KeepAliveServer server;
  auto connections = std::make_shared<Connections>();
  HttpRequest request{"POST", server.Url(), {}, {}, 0, "x"};
  request.connections = connections;
  ASSERT_TRUE(Send(request).ok());
  ASSERT_TRUE(Send(request).ok());
  EXPECT_EQ(server.Opened(), 1u);
  connections->Close();
  EXPECT_TRUE(server.WaitClosed(1));
  ASSERT_TRUE(Send(request).ok());
  ASSERT_TRUE(Send(request).ok());
  EXPECT_EQ(server.Opened(), 3u);
  EXPECT_TRUE(server.WaitClosed(3));

  // Closed while a send is in progress: that send completes, then its
  // connection is closed too.
  KeepAliveServer slow(std::chrono::milliseconds(300));
  auto closing = std::make_shared<Connections>();
  HttpRequest call{"POST", slow.Url(), {}, {}, 0, "x"};
  call.connections = closing;
  std::jthread sender([&] { EXPECT_TRUE(Send(call).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  closing->Close();
  sender.join();
  EXPECT_EQ(slow.Opened(), 1u);
  EXPECT_TRUE(slow.WaitClosed(1));
}

TEST(SenderKeepAlive, RedirectSafetyIsTheSameWithACache) {
  for (bool cached : {false, true}) {
    // To another host (localhost, not 127.0.0.1): the credentials stay behind.
    RawServer target([](size_t, const RawRequest&) { return RawServer::Reply(200, "there"); });
    const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/t";
    RawServer origin([&](size_t, const RawRequest&) {
      return RawServer::Reply(307, "", "Location: " + elsewhere + "\r\n");
    });
    HttpRequest request{"POST", origin.Url(), {{"Authorization", "Bearer s"}, {"X-A", "1"}}, {}, 0, "b"};
    if (cached) request.connections = std::make_shared<Connections>();
    auto reply = Send(request);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->body, "there");
    ASSERT_EQ(target.Requests().size(), 1u);
    EXPECT_FALSE(target.Requests()[0].HasHeader("Authorization")) << cached;
    EXPECT_TRUE(target.Requests()[0].HasLine("X-A: 1")) << cached;

    RawServer file([](size_t, const RawRequest&) {
      return RawServer::Reply(302, "", "Location: file:///etc/passwd\r\n");
    });
    HttpRequest to_file{"POST", file.Url(), {}, {}, 0, "b"};
    if (cached) to_file.connections = std::make_shared<Connections>();
    auto refused = Send(to_file);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("unsupported protocol scheme \"file\""), std::string::npos);
  }
}

// Many requests in flight on one loop, each with its own outcome, its own
// connection without a cache, and the callbacks on the loop's one thread.
TEST(SendLoop, RequestsInFlightTogetherEachGetTheirOwnOutcome) {
  KeepAliveServer server(std::chrono::milliseconds(200));
  SendLoop loop;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> outcomes;
  std::set<std::thread::id> threads;
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    const std::string path = "/r" + std::to_string(i);
    loop.Submit({"POST", server.Url(path), {}, {}, 0, "x"}, [&, path](service::Result<HttpReply> reply) {
      std::lock_guard lock(mu);
      outcomes[path] = reply ? reply->body : reply.error().text();
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  // One more that fails on its own, among them.
  loop.Submit({"POST", "ftp://127.0.0.1/x", {}, {}, 0, "x"}, [&](service::Result<HttpReply> reply) {
    std::lock_guard lock(mu);
    outcomes["ftp"] = reply ? "sent?" : reply.error().text();
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outcomes.size() == kRequests + 1; });
  for (const auto& [path, outcome] : outcomes) {
    if (path == "ftp") {
      EXPECT_NE(outcome.find("unsupported protocol scheme \"ftp\""), std::string::npos) << outcome;
    } else {
      EXPECT_EQ(outcome, "ok") << path;
    }
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(server.Opened(), size_t{kRequests});
  EXPECT_TRUE(server.WaitClosed(kRequests));
}

// Requests submitted from many threads at once, and from inside callbacks,
// each get their one outcome, and every callback runs on the loop's thread:
// a submitter starts its request itself when no one else drives the loop.
TEST(SendLoop, SubmittersOnManyThreadsAndInsideCallbacks) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "connection cache" : "fresh connections");
    KeepAliveServer server;
    auto connections = cached ? std::make_shared<Connections>() : nullptr;
    constexpr int kThreads = 4, kEach = 25, kAll = 2 * kThreads * kEach;
    std::mutex mu;
    std::condition_variable cv;
    int ok = 0, failed = 0;
    std::set<std::thread::id> threads;
    SendLoop loop;  // ends before what its callbacks use
    std::function<void(bool)> submit = [&](bool follow_up) {
      loop.Submit({"POST", server.Url(), {}, {}, 0, "x", connections}, [&, follow_up](service::Result<HttpReply> reply) {
        {
          std::lock_guard lock(mu);
          ++(reply && reply->body == "ok" ? ok : failed);
          threads.insert(std::this_thread::get_id());
        }
        cv.notify_all();
        if (!follow_up) submit(true);
      });
    };
    {
      std::vector<std::jthread> submitters;
      for (int i = 0; i < kThreads; ++i) {
        submitters.emplace_back([&] {
          for (int j = 0; j < kEach; ++j) submit(false);
        });
      }
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ok + failed == kAll; }))
        << ok << " ok, " << failed << " failed";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(threads.size(), 1u);
    if (connections) connections->Close();
  }
}

TEST(SendLoop, DestroyingTheLoopEndsWhatIsInFlight) {
  KeepAliveServer server(std::chrono::seconds(2));
  std::vector<std::string> outcomes;
  std::mutex mu;
  auto record = [&](service::Result<HttpReply> reply) {
    std::lock_guard lock(mu);
    outcomes.push_back(reply ? "sent" : reply.error().text());
  };
  {
    SendLoop loop;
    loop.Submit({"POST", server.Url(), {}, {}, 0, "x"}, record);
    // Connected: the request is in flight (the server answers after 2 s).
    while (server.Opened() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(loop.InFlight(), 1u);
  }
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_NE(outcomes[0].find("send loop stopped"), std::string::npos) << outcomes[0];
  EXPECT_NE(outcomes[0].find(server.Url()), std::string::npos) << outcomes[0];
}

}  // namespace
}  // namespace srv
