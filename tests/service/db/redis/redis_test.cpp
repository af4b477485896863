// The Redis clients against the real servers of scripts/servers.sh: a single
// node that requires AUTH (password holding "@:/%") and a three-master cluster.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "service/db/redis/client.h"
#include "service/db/redis/cluster.h"
#include "service/db/testenv.h"

namespace service::db::redis {
namespace {

// Starts from the default options and overrides the login, the database and the pool size. An
// empty user with a password is the password-only login; leaving both empty sends no login, which
// the NOAUTH case below relies on.
PoolClient::Options Single(const dbenv::Server& s, std::string user, std::string pass, int64_t db = 0) {
  PoolClient::Options o;
  o.host = s.host;
  o.port = s.port;
  o.username = std::move(user);
  o.password = std::move(pass);
  o.db = db;
  o.pool_size = 8;
  return o;
}

TEST(RedisServer, AuthenticatesWithUserAndPasswordOrPasswordAlone) {
  REQUIRE_REDIS(server);
  // Precondition of the test: these characters delimit or escape parts of a URL, so a password
  // without any of them would not show that it reaches the server unaltered.
  ASSERT_NE(server.pass.find_first_of("@:/%"), std::string::npos);
  const std::string key = dbenv::Unique("auth.");
  auto acl = PoolClient::New(Single(server, server.user, server.pass));
  // Set and Ping return an Error that is true on failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(acl->Set(key, "v")) << "ACL form";
  auto plain = PoolClient::New(Single(server, "", server.pass));
  // The value written through the user and password login is read back with the password alone, so
  // both logins reach the same data.
  auto v = plain->Get(key);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, "v");
  EXPECT_EQ(*plain->Del({key}), 1);
  auto gone = plain->Get(key);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "redis: nil");

  // New hands back a client even for a wrong password; the refusal comes out of the first command.
  // rfind with position 0 is a prefix test, as only the server's error code is fixed.
  auto wrong = PoolClient::New(Single(server, server.user, server.pass + "x"))->Ping();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.text().rfind("WRONGPASS", 0), 0u) << wrong.text();
  auto none = PoolClient::New(Single(server, "", ""))->Ping();
  ASSERT_TRUE(none);
  EXPECT_EQ(none.text().rfind("NOAUTH", 0), 0u) << none.text();
}

TEST(RedisServer, DatabaseNumberSelectsADatabaseOnEveryConnection) {
  REQUIRE_REDIS(server);
  const std::string key = dbenv::Unique("db.");
  auto db3 = PoolClient::New(Single(server, "", server.pass, 3));
  auto db0 = PoolClient::New(Single(server, "", server.pass, 0));
  // The expiry removes the key, since this test does not delete it.
  ASSERT_FALSE(db3->Set(key, "three", std::chrono::seconds(60)));
  EXPECT_TRUE(IsNil(db0->Get(key).error()));
  // Several connections at once, each selecting 3.
  std::vector<std::jthread> threads;
  // Counts the reads that found the key: 4 threads times 50 reads make 200. A connection that had
  // stayed in database 0 would miss it and lower the sum.
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) right += db3->Get(key).ok();
    });
  // Destroying the jthreads joins them, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(right.load(), 200);
  // With a single connection the 200 hits would say nothing about the later ones selecting their
  // database.
  EXPECT_GT(db3->pool().open(), 1u);
}

TEST(RedisServer, ConnectionsKilledByTheServerAreReplaced) {
  REQUIRE_REDIS(server);
  auto client = PoolClient::New(Single(server, server.user, server.pass));
  // Leaves a logged-in connection in the pool for the kill to hit.
  ASSERT_FALSE(client->Ping());
  auto admin = PoolClient::New(Single(server, "", server.pass));
  auto killed = admin->Do({"CLIENT", "KILL", "USER", server.user});
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  // With a filter such as USER, CLIENT KILL answers with the number of connections it closed. Zero
  // would mean that the Ping below tests nothing.
  EXPECT_GE(killed->integer(), 1);
  // The pooled connection is dead by now, yet the caller must see no error.
  EXPECT_FALSE(client->Ping());
}

// Needs at least one node, as nodes[0] is read unchecked. Only that one is a seed; the others are
// given through slot0_nodes.
Cluster::Options ClusterOf(const std::vector<std::string>& nodes) {
  Cluster::Options o;
  o.seeds = {nodes[0]};
  o.slot0_nodes = nodes;
  return o;
}

// A direct client of one cluster node.
std::shared_ptr<PoolClient> NodeClient(const std::string& address) {
  PoolClient::Options o;
  // Fills host and port in place, so the address must have the form host:port.
  SplitHostPort(address, o.host, o.port);
  o.pool_size = 2;
  return PoolClient::New(o);
}

TEST(RedisClusterServer, EveryKeyReachesItsNode) {
  REQUIRE_REDIS_CLUSTER(nodes);
  auto cluster = Cluster::New(ClusterOf(nodes));
  ASSERT_FALSE(cluster->Ping());
  const std::string prefix = dbenv::Unique("c");
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(cluster->Set(prefix + "." + std::to_string(i), std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    auto v = cluster->Get(prefix + "." + std::to_string(i));
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, std::to_string(i));
  }
  // Every node holds some: the keys were spread by slot, not sent to one node.
  for (const auto& n : nodes) {
    // DBSIZE covers only the node that answers it, so each node is asked directly and not through
    // the cluster client.
    auto size = NodeClient(n)->Do({"DBSIZE"});
    ASSERT_TRUE(size.ok());
    EXPECT_GT(size->integer(), 0) << n;
  }
  // Keys sharing a hash tag share a slot, so a multi-key command works.
  const std::string tag = "{" + prefix + "}";
  // Only the text between the braces is hashed. Without the shared tag the two keys could fall in
  // different slots, and the server would refuse the Del that names both.
  ASSERT_FALSE(cluster->Set(tag + "a", "1"));
  ASSERT_FALSE(cluster->Set(tag + "b", "2"));
  EXPECT_EQ(*cluster->Del({tag + "a", tag + "b"}), 2);
  EXPECT_TRUE(IsNil(cluster->Get(prefix + ".missing").error()));
}

// Puts one slot into the half-migrated state by hand, checks that the cluster client reaches the
// target through ASK, and then restores the slot. Ownership never changes.
TEST(RedisClusterServer, FollowsAskWhileASlotMigrates) {
  REQUIRE_REDIS_CLUSTER(nodes);
  auto cluster = Cluster::New(ClusterOf(nodes));
  const std::string key = dbenv::Unique("ask.");
  const std::string slot = std::to_string(KeySlot(key));
  // The node that owns the slot, and another one to migrate it to.
  std::map<std::string, std::string> ids;
  std::string owner;
  for (const auto& n : nodes) {
    auto c = NodeClient(n);
    // SETSLOT names nodes by id, not by address, hence the map from one to the other.
    ids[n] = c->Do({"CLUSTER", "MYID"})->str();
    // The key was never set, so the owner answers nil. Do passes that on as a reply, whereas Get
    // turns nil into an error and would not tell the owner from the others.
    auto probe = c->Do({"GET", key});
    if (probe.ok()) owner = n;  // others answer MOVED
  }
  ASSERT_FALSE(owner.empty());
  // Any node but the owner will do: nodes[1] if the owner is nodes[0], otherwise nodes[0].
  const std::string target = owner == nodes[0] ? nodes[1] : nodes[0];
  auto from = NodeClient(owner), to = NodeClient(target);
  // The target must be importing before the owner starts to send clients there; in the other order
  // it would answer a redirected command with MOVED, back to the owner.
  ASSERT_TRUE(to->Do({"CLUSTER", "SETSLOT", slot, "IMPORTING", ids[owner]}).ok());
  ASSERT_TRUE(from->Do({"CLUSTER", "SETSLOT", slot, "MIGRATING", ids[target]}).ok());
  // A key the old owner does not hold lives on the target now.
  EXPECT_FALSE(cluster->Set(key, "moving"));
  auto v = cluster->Get(key);
  EXPECT_TRUE(v.ok() && *v == "moving") << (v.ok() ? *v : v.error().text());
  // A plain client does not follow redirections, so the owner's ASK is visible here and proves
  // that the value is not stored there.
  auto direct = from->Get(key);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().text().rfind("ASK " + slot + " ", 0), 0u) << direct.error().text();
  // Must come before STABLE: afterwards the owner serves the slot alone again, and a key left on
  // the target would be out of reach.
  EXPECT_EQ(*cluster->Del({key}), 1);
  ASSERT_TRUE(to->Do({"CLUSTER", "SETSLOT", slot, "STABLE"}).ok());
  ASSERT_TRUE(from->Do({"CLUSTER", "SETSLOT", slot, "STABLE"}).ok());
}

}  // namespace
}  // namespace service::db::redis
