// The single-node client against a scripted server: what a new connection
// sends, how replies become values and errors, and how the pool replaces
// connections that broke.
#include <gtest/gtest.h>

#include <thread>

#include "service/db/redis/fake_server.h"
#include "service/db/redis/client.h"

namespace service::db::redis {
namespace {

using redistest::Bulk;
using redistest::Command;
using redistest::FakeServer;

PoolClient::Options To(const FakeServer& s) {
  PoolClient::Options o;
  o.host = "127.0.0.1";
  o.port = s.port();
  o.pool_size = 4;
  o.dial_timeout = o.io_timeout = std::chrono::seconds(5);
  return o;
}

TEST(RedisClient, NewConnectionAuthenticatesAndSelectsAsConfigured) {
  struct Case {
    std::string user, password;
    int64_t db;
    std::vector<Command> sent;
  };
  const Case cases[] = {
      {"", "", 0, {{"PING"}}},
      {"gw", "", 0, {{"PING"}}},  // a user without a password: no AUTH
      {"", "p@ss:w/rd%41", 0, {{"AUTH", "p@ss:w/rd%41"}, {"PING"}}},
      {"gw", "p@ss", 3, {{"AUTH", "gw", "p@ss"}, {"SELECT", "3"}, {"PING"}}},
      {"", "", 3, {{"SELECT", "3"}, {"PING"}}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    auto o = To(server);
    o.username = c.user;
    o.password = c.password;
    o.db = c.db;
    auto client = PoolClient::New(o);
    EXPECT_FALSE(client->Ping()) << c.user << "/" << c.password;
    ASSERT_EQ(server.Received().size(), 1u);
    EXPECT_EQ(server.Received()[0], c.sent) << c.user << "/" << c.password << "/" << c.db;
  }
}

TEST(RedisClient, RepliesBecomeTypedValuesAndErrors) {
  FakeServer server([](const Command& c) -> std::string {
    if (c[0] == "AUTH") return "-WRONGPASS invalid username-password pair or user is disabled.\r\n";
    if (c[0] == "GET" && c[1] == "missing") return "$-1\r\n";
    if (c[0] == "GET") return Bulk(std::string("a\0b\r\n", 5));
    if (c[0] == "DEL") return ":2\r\n";
    if (c[0] == "HGETALL") return "*2\r\n" + Bulk("f") + ":7\r\n";
    if (c[0] == "INCR") return "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
    return "+OK\r\n";
  });
  auto client = PoolClient::New(To(server));
  auto missing = client->Get("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "redis: nil");
  EXPECT_TRUE(IsNil(missing.error()));
  auto binary = client->Get("k");
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(*binary, std::string("a\0b\r\n", 5));
  EXPECT_EQ(*client->Del({"a", "b"}), 2);
  auto hash = client->Do({"HGETALL", "h"});
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, Reply::Array({Reply::String("f"), Reply::Integer(7)}));
  auto wrong = client->Do({"INCR", "s"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_FALSE(IsNil(wrong.error()));
  EXPECT_FALSE(client->Set("k", "v", std::chrono::seconds(2)));
  EXPECT_EQ(server.Received()[0].back(), (Command{"SET", "k", "v", "PX", "2000"}));

  auto o = To(server);
  o.password = "bad";
  auto refused = PoolClient::New(o)->Ping();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "WRONGPASS invalid username-password pair or user is disabled.");
}

TEST(RedisClient, NestedArraysAndLargeBulkRepliesArriveWhole) {
  // Larger than the reader's own growth step, with bytes that look like protocol.
  std::string big(3'000'000, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big.replace(i, 4, "\r\n$-");
  FakeServer server([&](const Command& c) -> std::string {
    if (c[0] == "NEST") return "*4\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n*0\r\n-ERR inner\r\n";
    if (c[0] == "GET") return "$" + std::to_string(big.size()) + "\r\n" + big + "\r\n";
    return "+PONG\r\n";
  });
  auto client = PoolClient::New(To(server));
  for (int round = 0; round < 2; ++round) {  // the second on a connection that read a large reply
    auto nested = client->Do({"NEST"});
    ASSERT_TRUE(nested.ok()) << nested.error().text();
    EXPECT_EQ(*nested, Reply::Array({Reply::Integer(1), Reply::Array({Reply::String("a"), Reply()}), Reply::Array({}),
                                     Reply::ErrorReply("ERR inner")}));
    auto value = client->Get("big");
    ASSERT_TRUE(value.ok()) << value.error().text();
    EXPECT_TRUE(*value == big) << "a reply of " << value->size() << " bytes";
  }
  EXPECT_FALSE(client->Ping());
}

TEST(RedisClient, BrokenConnectionsAreReplacedOnNextUse) {
  FakeServer server([](const Command& c) -> std::string {
    if (c[0] == "HANGUP") return "";
    return "+PONG\r\n";
  });
  auto client = PoolClient::New(To(server));
  ASSERT_FALSE(client->Ping());

  // Closed by the server while idle: noticed before use, nothing fails.
  server.CutAll();
  EXPECT_FALSE(client->Ping());
  EXPECT_EQ(server.Connections(), 2);

  // Broken during a command: that command fails, the next one gets a new connection.
  auto cut = client->Do({"HANGUP"});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text().rfind("redis 127.0.0.1:" + std::to_string(server.port()) + ": ", 0), 0u)
      << cut.error().text();
  EXPECT_FALSE(client->Ping());
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(client->pool().open(), 1u);
}

TEST(RedisClient, SlowReplyTimesOutAndUnreachableServerFailsToDial) {
  FakeServer server([](const Command& c) -> std::string {
    if (c[0] == "SLOW") std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return "+OK\r\n";
  });
  auto o = To(server);
  o.io_timeout = std::chrono::milliseconds(100);
  auto client = PoolClient::New(o);
  auto slow = client->Do({"SLOW"});
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().text().find("i/o timeout"), std::string::npos) << slow.error().text();
  // The connection with a late reply pending is dropped, not pooled again.
  EXPECT_EQ(client->pool().open(), 0u);
  EXPECT_EQ(client->pool().idle(), 0u);

  o.port = 1;
  auto down = PoolClient::New(o)->Ping();
  ASSERT_TRUE(down);
  EXPECT_EQ(down.text().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << down.text();
}

TEST(RedisClient, ManyThreadsShareABoundedPool) {
  FakeServer server([](const Command& c) -> std::string { return c[0] == "GET" ? Bulk("v-" + c[1]) : "+OK\r\n"; });
  auto o = To(server);
  o.pool_size = 2;
  auto client = PoolClient::New(o);
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = std::to_string(t) + "." + std::to_string(i);
        auto v = client->Get(key);
        if (!v.ok() || *v != "v-" + key) ++wrong;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(server.Connections(), 2);
  EXPECT_FALSE(client->Close());
  auto closed = client->Ping();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.text(), "redis: client is closed");
}

}  // namespace
}  // namespace service::db::redis
