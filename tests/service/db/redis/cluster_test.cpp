// The cluster client's routing against scripted nodes, and the key slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/db/redis/fake_server.h"
#include "support/free_port.h"
#include "service/db/redis/cluster.h"
#include "service/db/redis/slot.h"

namespace service::db::redis {
namespace {

using redistest::Bulk;
using redistest::Command;
using redistest::FakeServer;

std::string Addr(const FakeServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// The GET commands a node received (connection set-up and PING left out).
int Gets(const FakeServer& s, const std::string& key = "") {
  int n = 0;
  for (const auto& conn : s.Received())
    for (const auto& c : conn) n += c[0] == "GET" && (key.empty() || c[1] == key);
  return n;
}

Cluster::Options Opts(std::vector<std::string> seeds, std::vector<std::string> slot0 = {}) {
  Cluster::Options o;
  o.seeds = std::move(seeds);
  o.slot0_nodes = std::move(slot0);
  o.max_redirects = 3;
  return o;
}

std::string KeyInSlot(int slot) {
  for (int i = 0;; ++i) {
    std::string k = "k" + std::to_string(i);
    if (KeySlot(k) == slot) return k;
  }
}

TEST(RedisSlots, Crc16AndHashTags) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the CRC16/XMODEM check value
  struct Case {
    std::string key;
    std::string same_as;
  };
  const Case cases[] = {
      {"{user1}.following", "user1"},
      {"foo{user1}bar{x}", "user1"},  // the first tag only
      {"foo{}{bar}", "foo{}{bar}"},   // an empty first tag: the whole key
      {"foo{{bar}}", "{bar"},
      {"{bar", "{bar"},               // no closing brace
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), KeySlot(c.same_as)) << c.key;
  EXPECT_EQ(KeySlot("foo"), 12182);  // as CLUSTER KEYSLOT foo answers
  EXPECT_EQ(KeySlot("{user1}"), KeySlot("user1"));
}

TEST(RedisSlots, KeyPositionOfCommands) {
  using Args = std::vector<std::string>;
  const std::pair<Args, std::optional<size_t>> cases[] = {
      {{"GET", "k"}, 1},
      {{"get", "k"}, 1},
      {{"PING"}, std::nullopt},
      {{"ping", "x"}, std::nullopt},
      {{"INFO", "server"}, std::nullopt},
      {{"PUBLISH", "ch", "m"}, std::nullopt},
      {{"EVAL", "return 1", "0"}, std::nullopt},
      {{"EVALSHA", "abc", "2", "k1", "k2"}, 3},
      {{"XREAD", "COUNT", "2", "streams", "s1", "0"}, 4},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(FirstKeyIndex(args), want) << args[0];
}

TEST(RedisSlots, AddressesSplit) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(SplitHostPort("127.0.0.1:7000", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 7000);
  EXPECT_TRUE(SplitHostPort("[::1]:7001", host, port));
  EXPECT_EQ(host, "::1");
  for (const char* bad : {"::1:7000", "host", "host:", "host:x", "host:70000", "[::1:7000"})
    EXPECT_FALSE(SplitHostPort(bad, host, port)) << bad;
}

TEST(RedisCluster, FollowsMovedAndRemembersIt) {
  FakeServer b([](const Command& c) -> std::string { return c[0] == "GET" ? Bulk("from-b") : "+OK\r\n"; });
  const std::string key = KeyInSlot(4000);
  FakeServer a([&](const Command& c) -> std::string {
    return c[0] == "GET" ? "-MOVED 4000 " + Addr(b) + "\r\n" : "+OK\r\n";
  });
  auto cluster = Cluster::New(Opts({Addr(a)}));
  for (int i = 0; i < 3; ++i) {
    auto v = cluster->Get(key);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, "from-b");
  }
  EXPECT_EQ(Gets(a), 1);  // asked once, then straight to b
  EXPECT_EQ(Gets(b), 3);
  EXPECT_EQ(cluster->KnownNodes(), (std::vector<std::string>{Addr(a), Addr(b)}));
}

TEST(RedisCluster, FollowsAskOnceWithoutRememberingIt) {
  FakeServer b([](const Command& c) -> std::string { return c[0] == "GET" ? Bulk("migrated") : "+OK\r\n"; });
  const std::string key = KeyInSlot(4000);
  FakeServer a([&](const Command& c) -> std::string {
    return c[0] == "GET" ? "-ASK 4000 " + Addr(b) + "\r\n" : "+OK\r\n";
  });
  auto cluster = Cluster::New(Opts({Addr(a)}));
  for (int i = 0; i < 20; ++i) {
    auto v = cluster->Get(key);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, "migrated");
  }
  // Not remembered: later commands still go to a random known node, a or b
  // (all 19 to b has odds of one in half a million).
  EXPECT_GT(Gets(a), 1);
  auto got = b.Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0][0], (Command{"ASKING"}));
  EXPECT_EQ(got[0][1], (Command{"GET", key}));
}

TEST(RedisCluster, SlotZeroGoesToTheFirstConfiguredNode) {
  auto node = [] { return FakeServer([](const Command& c) -> std::string {
    return c[0] == "GET" ? Bulk("v") : "+OK\r\n"; }); };
  FakeServer master = node(), replica = node(), seed = node();
  auto cluster = Cluster::New(Opts({Addr(seed)}, {Addr(master), Addr(replica)}));
  const std::string zero = KeyInSlot(0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cluster->Get(zero).ok());
  EXPECT_EQ(Gets(master), 20);
  EXPECT_EQ(Gets(replica) + Gets(seed), 0);
  // Any other slot: a random known node, so all three see some of 60 commands.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(cluster->Get(KeyInSlot(1 + i)).ok());
  EXPECT_GT(Gets(replica), 0);
  EXPECT_GT(Gets(seed), 0);
}

TEST(RedisCluster, RedirectLoopsEndAndUnreachableNodesAreSkipped) {
  std::string b_addr;
  FakeServer a([&](const Command& c) -> std::string {
    return c[0] == "GET" ? "-MOVED 4000 " + b_addr + "\r\n" : "+OK\r\n";
  });
  FakeServer b([&](const Command& c) -> std::string {
    return c[0] == "GET" ? "-MOVED 4000 " + Addr(a) + "\r\n" : "+OK\r\n";
  });
  b_addr = Addr(b);
  auto cluster = Cluster::New(Opts({Addr(a)}));
  auto v = cluster->Get(KeyInSlot(4000));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text().rfind("MOVED 4000 ", 0), 0u) << v.error().text();
  EXPECT_EQ(Gets(a) + Gets(b), 4);

  // PING goes to any node; a node that cannot be dialled is passed over.
  auto partly = Cluster::New(Opts({"127.0.0.1:1", Addr(a)}));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(partly->Ping());
  auto none = Cluster::New(Opts({"127.0.0.1:1"}))->Ping();
  ASSERT_TRUE(none);
  EXPECT_EQ(none.text().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << none.text();
}

TEST(RedisCluster, RedirectionsAddNodesUpToTheBoundAndUndialableOnesLeaveAgain) {
  // b and c serve their own key; every node sends the other keys on.
  std::string b_addr, c_addr;
  const std::string to_b = KeyInSlot(4000), to_c = KeyInSlot(5000), to_gone = KeyInSlot(6000),
                    to_ask = KeyInSlot(7000);
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto node = [&](const std::string* self) {
    return [&, self](const Command& c) -> std::string {
      if (c[0] != "GET") return "+OK\r\n";
      if (c[1] == to_b) return *self == b_addr ? Bulk("from-b") : "-MOVED 4000 " + b_addr + "\r\n";
      if (c[1] == to_c) return *self == c_addr ? Bulk("from-c") : "-MOVED 5000 " + c_addr + "\r\n";
      if (c[1] == to_gone) return "-MOVED 6000 " + nowhere + "\r\n";
      return "-ASK 7000 " + nowhere + "\r\n";
    };
  };
  const std::string none;
  FakeServer a(node(&none)), b(node(&b_addr)), c(node(&c_addr));
  b_addr = Addr(b);
  c_addr = Addr(c);

  auto opts = Opts({Addr(a)});
  opts.max_nodes = 2;
  auto bounded = Cluster::New(opts);
  auto v = bounded->Get(to_b);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, "from-b");
  auto full = bounded->Get(to_c);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "redis: 2 cluster nodes known already, not following MOVED 5000 " + c_addr);
  EXPECT_EQ(c.Connections(), 0);
  EXPECT_EQ(bounded->KnownNodes(), (std::vector<std::string>{Addr(a), b_addr}));

  // Asked to a node that cannot be dialled: each time it joins, fails to
  // dial and leaves.
  opts.max_nodes = 1024;
  auto asked = Cluster::New(opts);
  auto lost = asked->Get(to_ask);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text(), "ASK 7000 " + nowhere);
  EXPECT_EQ(asked->KnownNodes(), (std::vector<std::string>{Addr(a)}));

  // Moved there: the last MOVED is remembered without a dial. With b learned
  // after it, dropping it must keep b's route pointing at b. (The second GET
  // goes to a random node; a fresh client is tried until it went to a.)
  const std::vector<std::string> set_up{Addr(a), nowhere, b_addr};
  std::shared_ptr<Cluster> moved;
  for (int i = 0; i < 30; ++i) {
    moved = Cluster::New(opts);
    EXPECT_FALSE(moved->Get(to_gone).ok());
    ASSERT_TRUE(moved->Get(to_b).ok());
    if (moved->KnownNodes() == set_up) break;
  }
  ASSERT_EQ(moved->KnownNodes(), set_up);
  EXPECT_FALSE(moved->Get(to_gone).ok());  // dialled now: it leaves (and is named again by the last MOVED)
  const int a_gets = Gets(a, to_b);
  ASSERT_TRUE(moved->Get(to_b).ok());
  EXPECT_EQ(Gets(a, to_b), a_gets) << "straight to b";
  EXPECT_EQ(moved->KnownNodes(), (std::vector<std::string>{Addr(a), b_addr, nowhere}));
}

TEST(RedisCluster, TryAgainIsRetried) {
  std::atomic<int> calls{0};
  FakeServer a([&](const Command& c) -> std::string {
    if (c[0] != "GET") return "+OK\r\n";
    return ++calls == 1 ? "-TRYAGAIN Multiple keys request during rehashing of slot\r\n" : Bulk("ok");
  });
  auto cluster = Cluster::New(Opts({Addr(a)}));
  auto v = cluster->Get("k");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, "ok");
}

}  // namespace
}  // namespace service::db::redis
