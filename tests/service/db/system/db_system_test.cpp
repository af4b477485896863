// The real program with each database enabled: against the servers of
// scripts/servers.sh it starts and shuts down with status 0; unreachable or
// refused, it ends with the fatal line and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "system/program.h"
#include "service/db/testenv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using systest::FreePort;

std::string Slurp(const fs::path& p) { return systest::ReadFile(p); }

// The program with extra environment.
struct Program : systest::Program {
  // Passes the settings on as environment alone, with an empty first argument; every start in
  // these tests goes through here.
  explicit Program(const std::vector<std::string>& env) : systest::Program({}, env, "db_system_") {}
};

// True once the program's HTTP server answers, i.e. start-up is complete.
bool Serving(int port, Program& p) {
  // At most 600 rounds of 50 ms, about 30 s. Wait(0s) giving anything but -1 means the program has
  // already ended, so a failed start-up returns false at once instead of using up the time.
  for (int i = 0; i < 600; ++i) {
    if (systest::Listening(port)) return true;
    if (p.Wait(0s) != -1) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Starts the program with the settings, waits until it serves, interrupts it.
void StartsAndStopsCleanly(std::vector<std::string> env, const std::vector<std::string>& secrets) {
  // The port is picked before the program exists, because the same number goes into SERVICE.PORT
  // and is then polled by Serving.
  const int port = FreePort();
  env.push_back("SERVICE.ENABLE=true");
  env.push_back("SERVICE.PORT=" + std::to_string(port));
  // Debug level brings in more log lines, so the password search at the end covers those too.
  env.push_back("LOG.LEVEL=debug");
  // The forwarding driver asks a platform on loopback that is not there.
  env.push_back("TRAEFIK.ENABLE=true");
  env.push_back("TRAEFIK.HOST=127.0.0.1");
  env.push_back("TRAEFIK.PORT=1");
  Program p(env);
  // A fatal assertion leaves only this helper, not the calling test. In the loop over Redis users
  // the second round therefore still runs when the first one fails to start.
  ASSERT_TRUE(Serving(port, p)) << p.Out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Out();
  // Read after Wait has returned, so that the lines written during shutdown are included.
  const std::string out = p.Out();
  // The search text includes the space and the line end after the brace, so a change of that
  // spacing fails the test as well.
  EXPECT_NE(out.find("收到关闭信号{terminated} \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("level=fatal"), std::string::npos) << out;
  EXPECT_EQ(out.find("关闭失败"), std::string::npos) << out;  // no close failed
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << "a password in the output";
}

TEST(DatabaseSystem, RedisMongoAndInfluxEnabledStartAndShutDown) {
  REQUIRE_REDIS(redis);
  REQUIRE_MONGO(mongo);
  REQUIRE_INFLUX(influx);
  // These characters have a meaning in connection URLs. A password without one would let a missing
  // escape pass unnoticed, so the test fails rather than run with a plain password.
  ASSERT_NE(redis.pass.find_first_of("@:/%"), std::string::npos);
  ASSERT_NE(mongo.pass.find_first_of("@:/%"), std::string::npos);
  // ACL form, and the password alone with a database number.
  for (const std::string& user : {redis.user, std::string()}) {
    SCOPED_TRACE("redis user '" + user + "'");
    // Both passwords are also handed over as secrets to look for in the output. Influx runs in UDP
    // mode here and is given its HTTP port as well as its UDP port.
    StartsAndStopsCleanly({"REDIS.ENABLE=true", "REDIS.HOST=" + redis.host, "REDIS.PORT=" + std::to_string(redis.port),
                           "REDIS.USERNAME=" + user, "REDIS.PASSWORD=" + redis.pass, "REDIS.DB=3", "REDIS.POOLSIZE=4",
                           "MONGO.ENABLE=true", "MONGO.HOST=" + mongo.host, "MONGO.PORT=" + std::to_string(mongo.port),
                           "MONGO.USERNAME=" + mongo.user, "MONGO.PASSWORD=" + mongo.pass,
                           "INFLUX.ENABLE=true", "INFLUX.HOST=" + influx.host,
                           "INFLUX.PORT=" + std::to_string(influx.port),
                           "INFLUX.UDPPORT=" + std::to_string(influx.udp_port), "INFLUX.MODE=udp"},
                          {redis.pass, mongo.pass});
  }
}

TEST(DatabaseSystem, RedisClusterEnabledStartsAndShutsDown) {
  REQUIRE_REDIS_CLUSTER(nodes);
  const auto colon = nodes[1].rfind(':');
  StartsAndStopsCleanly({"REDIS.ENABLE=true", "REDIS.CLUSTER=true", "REDIS.HOST=" + nodes[1].substr(0, colon),
                         "REDIS.PORT=" + nodes[1].substr(colon + 1),
                         "REDIS.CLUSTERNODE=" + nodes[0] + " " + nodes[1] + " " + nodes[2]},
                        {});
}

TEST(DatabaseSystem, MongoCloseEndsTheSessions) {
  REQUIRE_MONGO(mongo);
  const auto script = dbenv::Env("TEST_MONGO_STANDIN");
  if (!script) GTEST_SKIP() << "no MongoDB stand-in (run through scripts/servers.sh)";
  const fs::path dir = fs::temp_directory_path() / dbenv::Unique("db_system_mongo_");
  fs::create_directories(dir);
  std::vector<std::string> args{"/usr/bin/python3", *script, "--port-file", (dir / "port").string(),
                                "--events", (dir / "events").string(), "--user", mongo.user,
                                "--password", mongo.pass};
  // Positions in the list above: args[3] is the value after --port-file and args[5] the value
  // after --events. An argument inserted before them shifts both.
  const std::string port_file = args[3], events = args[5];
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not be changed or resized until
  // posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t standin = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Sends the child's standard output to /dev/null; its error output still reaches the test log.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&standin, argv[0], &quiet, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  int port = 0;
  for (int i = 0; i < 300 && port == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream(port_file) >> port;
  }
  ASSERT_NE(port, 0);
  StartsAndStopsCleanly({"MONGO.ENABLE=true", "MONGO.HOST=127.0.0.1", "MONGO.PORT=" + std::to_string(port),
                         "MONGO.USERNAME=" + mongo.user, "MONGO.PASSWORD=" + mongo.pass},
                        {mongo.pass});
  EXPECT_NE(Slurp(events).find("endsessions\n"), std::string::npos) << Slurp(events);
  ::kill(standin, SIGTERM);
  ::waitpid(standin, nullptr, 0);
  fs::remove_all(dir);
}

TEST(DatabaseSystem, UnreachableOrRefusedDatabasesEndStartUp) {
  struct Case {
    std::vector<std::string> env;
    // Text that must occur somewhere in the output. Several entries stop before the underlying
    // error text, so they do not depend on its wording.
    std::string line;
  };
  // The cluster line stops before the port number, since ports 1, 2 and 3 are all in its settings.
  // MongoDB on port 1 fails at the ping, on port 0 already when the client is created. UDP port
  // 70000 is above the limit of 65535.
  std::vector<Case> cases = {
      {{"REDIS.ENABLE=true", "REDIS.HOST=127.0.0.1", "REDIS.PORT=1"},
       "level=fatal msg=\"Redis 客户端创建错误: dial tcp 127.0.0.1:1: "},
      {{"REDIS.ENABLE=true", "REDIS.CLUSTER=true", "REDIS.HOST=127.0.0.1", "REDIS.PORT=1",
        "REDIS.CLUSTERNODE=127.0.0.1:2 127.0.0.1:3"},
       "level=fatal msg=\"Redis Cluster客户端创建错误: dial tcp 127.0.0.1:"},
      {{"MONGO.ENABLE=true", "MONGO.HOST=127.0.0.1", "MONGO.PORT=1"}, "level=fatal msg=\"Mongo客户端 Ping 错误: "},
      {{"MONGO.ENABLE=true", "MONGO.HOST=127.0.0.1", "MONGO.PORT=0"}, "level=fatal msg=\"Mongo客户端创建错误: "},
      {{"INFLUX.ENABLE=true", "INFLUX.HOST=a b"}, "level=fatal msg=\"Influx HTTP客户端创建错误: "},
      {{"INFLUX.ENABLE=true", "INFLUX.HOST=localhost", "INFLUX.MODE=udp", "INFLUX.UDPPORT=70000"},
       "level=fatal msg=\"Influx UDP客户端创建错误: "},
      {{"DB.ENABLE=true", "DB.DIALECT=mysql"},
       "level=fatal msg=\"DB 客户端创建错误: sql: unknown driver \\\"mysql\\\"\""},
      {{"TAOS.ENABLE=true"}, "sql: unknown driver \"taosSql\"\n"},
  };
  // The wrong-password cases are added only when a server is configured; without one the rest of
  // the table still runs instead of the whole test being skipped.
  if (auto redis = dbenv::RedisServer()) {  // reachable, but the password is wrong
    cases.push_back({{"REDIS.ENABLE=true", "REDIS.HOST=" + redis->host, "REDIS.PORT=" + std::to_string(redis->port),
                      "REDIS.USERNAME=" + redis->user, "REDIS.PASSWORD=wrong"},
                     "level=fatal msg=\"Redis 客户端创建错误: WRONGPASS"});
  }
  if (auto mongo = dbenv::MongoServer()) {
    cases.push_back({{"MONGO.ENABLE=true", "MONGO.HOST=" + mongo->host, "MONGO.PORT=" + std::to_string(mongo->port),
                      "MONGO.USERNAME=" + mongo->user, "MONGO.PASSWORD=wrong"},
                     "level=fatal msg=\"Mongo客户端 Ping 错误: "});
  }
  // All at once: the unreachable MongoDB takes the driver's 30 s server selection.
  std::vector<std::unique_ptr<Program>> programs;
  // Every program is started before the first wait, so the total time is about that of the slowest
  // one and not the sum.
  for (const auto& c : cases) programs.push_back(std::make_unique<Program>(c.env));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].env[0] + " " + cases[i].env.back());
    // 90 s leaves ample room above the 30 s server selection. A program that is still running does
    // not give 1, so a hang fails here.
    EXPECT_EQ(programs[i]->Wait(90s), 1);
    EXPECT_NE(programs[i]->Out().find(cases[i].line), std::string::npos) << programs[i]->Out();
  }
}

}  // namespace
