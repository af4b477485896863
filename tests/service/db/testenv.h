/*
 * Turns environment variables into descriptions of the database servers that tests may use. The
 * lookup functions return nothing, or an empty list, when the variables they need are absent. The
 * REQUIRE macros call a lookup inside a test body, skip the test if no server is found and
 * otherwise declare a constant under the given name. Tests that can do without a server call the
 * lookups directly.
 */
#pragma once
// Database servers exported by scripts/servers.sh. Tests that need one skip
// when its variables are absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace dbenv {

inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty value counts as absent.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Server {
  std::string host;
  int port = 0;
  std::string user;
  std::string pass;
};

inline std::optional<Server> RedisServer() {
  auto host = Env("TEST_REDIS_HOST"), port = Env("TEST_REDIS_PORT");
  // Host and port are both needed; a missing user or password becomes an empty string.
  if (!host || !port) return std::nullopt;
  return Server{*host, std::atoi(port->c_str()), Env("TEST_REDIS_USER").value_or(""),
                Env("TEST_REDIS_PASS").value_or("")};
}

inline std::vector<std::string> RedisClusterNodes() {
  std::vector<std::string> nodes;
  std::istringstream in(Env("TEST_REDIS_CLUSTER_NODES").value_or(""));
  // Splits at white space: "a:1 b:2 c:3" gives three nodes, an absent variable none.
  for (std::string n; in >> n;) nodes.push_back(n);
  return nodes;
}

inline std::optional<Server> MongoServer() {
  auto host = Env("TEST_MONGO_HOST"), port = Env("TEST_MONGO_PORT");
  if (!host || !port) return std::nullopt;
  return Server{*host, std::atoi(port->c_str()), Env("TEST_MONGO_USER").value_or(""),
                Env("TEST_MONGO_PASS").value_or("")};
}

struct Influx {
  std::string host;
  int port = 0;
  int udp_port = 0;
  std::string db;
};
inline std::optional<Influx> InfluxServer() {
  auto host = Env("TEST_INFLUX_HOST"), port = Env("TEST_INFLUX_PORT"), udp = Env("TEST_INFLUX_UDP_PORT");
  // The HTTP and UDP ports are separate, and both must be known; only the database name has a
  // default.
  if (!host || !port || !udp) return std::nullopt;
  return Influx{*host, std::atoi(port->c_str()), std::atoi(udp->c_str()), Env("TEST_INFLUX_DB").value_or("tsdb")};
}

// A name no other test run uses, so tests can share one server.
inline std::string Unique(const std::string& prefix) {
  // Seeded once per process; later calls continue the same sequence. The number appended lies
  // between 0 and 999999999.
  static std::mt19937_64 gen(std::random_device{}());
  return prefix + std::to_string(gen() % 1000000000ULL);
}

}  // namespace dbenv

// Expands to several statements, so it belongs directly in the body of a test, not behind an
// unbraced if. GTEST_SKIP returns from the enclosing function, which must return void. The
// reference points into the optional declared first, and both last to the end of the scope.
#define REQUIRE_REDIS(var)                                                      \
  auto var##_opt = dbenv::RedisServer();                                        \
  if (!var##_opt) GTEST_SKIP() << "no Redis server (run through scripts/servers.sh)"; \
  const dbenv::Server& var = *var##_opt

// Fewer than three nodes count as no cluster, so a test may use the indexes 0 to 2 unchecked.
#define REQUIRE_REDIS_CLUSTER(var)                                                       \
  const std::vector<std::string> var = dbenv::RedisClusterNodes();                       \
  if (var.size() < 3) GTEST_SKIP() << "no Redis cluster (run through scripts/servers.sh)"

#define REQUIRE_MONGO(var)                                                            \
  auto var##_opt = dbenv::MongoServer();                                              \
  if (!var##_opt) GTEST_SKIP() << "no MongoDB stand-in (run through scripts/servers.sh)"; \
  const dbenv::Server& var = *var##_opt

#define REQUIRE_INFLUX(var)                                                       \
  auto var##_opt = dbenv::InfluxServer();                                         \
  if (!var##_opt) GTEST_SKIP() << "no InfluxDB server (run through scripts/servers.sh)"; \
  const dbenv::Influx& var = *var##_opt
