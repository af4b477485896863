// The TDengine record: "db未初始化" before Init, the driver name and data
// source it opens, and statements sharing the read lock.
#include <gtest/gtest.h>

#include <thread>

#include "service/config/config.h"
#include "service/db/sql/fake_driver.h"
#include "service/db/taos/rest/rest.h"
#include "service/db/taos/v2/taos.h"

namespace service::db::taos::v2 {
namespace {

TEST(TaosRecord, UnopenedUnregisteredAndOpened) {
  TaosDB db;
  EXPECT_EQ(db.Exec("INSERT").error().text(), "db未初始化");
  EXPECT_EQ(db.Query("SELECT").error().text(), "db未初始化");
  EXPECT_EQ(db.QueryContext(Context::Background(), "SELECT").error().text(), "db未初始化");
  EXPECT_EQ(db.GetDB(), nullptr);
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success: closing a record
  // that was never opened is no error.
  EXPECT_FALSE(db.Close());

  config::Reset();
  EXPECT_FALSE(db.Init());  // taos.enable off: nothing opened
  config::SetDefault("taos.enable", true);
  config::SetDefault("taos.username", "root");
  // Contains "@", ":" and "/" on purpose: the data source expected below carries the password
  // unescaped.
  config::SetDefault("taos.password", "p@ss:w/rd");
  config::SetDefault("taos.host", "taos");
  config::SetDefault("taos.port", 6030);
  config::SetDefault("taos.db", "tsdb");
  config::SetDefault("taos.maxOpenConn", 2);
  config::SetDefault("taos.maxIdleConn", 1);
  // Must run before Register below, while the driver name is still unknown. The failed Init leaves
  // the record unopened, as the next line shows.
  EXPECT_EQ(db.Init().text(), "sql: unknown driver \"taosSql\"");
  EXPECT_EQ(db.Exec("INSERT").error().text(), "db未初始化");

  // Static, so the counters outlive the test body along with the driver handed to Register.
  static sqltest::Stats stats;
  ASSERT_FALSE(sql::Register("taosSql", std::make_shared<sqltest::FakeDriver>(stats)));
  ASSERT_FALSE(db.Init());
  ASSERT_NE(db.GetDB(), nullptr);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ok += db.Exec("slow", {int64_t{i}}).ok();
    });
  // Destroying the jthreads joins them, so the count is final when it is read: 4 threads of 20
  // statements make 80.
  threads.clear();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(stats.dsns.front(), "root:p@ss:w/rd@/tcp(taos:6030)/tsdb");
  // Four threads compete, yet taos.maxOpenConn of 2 caps the statements running at once.
  EXPECT_LE(stats.most_running.load(), 2);
  EXPECT_FALSE(db.Close());
  // A closed record reports a different error from one that was never opened.
  EXPECT_EQ(db.Exec("x").error().text(), "sql: database is closed");
}

TEST(TaosRest, SettingsAreReadWhateverTheSwitch) {
  config::Reset();
  config::SetDefault("taos.enable", false);
  config::SetDefault("taos.host", "taos");
  config::SetDefault("taos.httpPort", 6041);
  config::SetDefault("taos.token", "tok");
  config::SetDefault("taos.db", "tsdb");
  config::SetDefault("taos.httpProto", "https");
  // Called after the settings are in place, since Init is what reads them; Get then returns the
  // values read, even with taos.enable off.
  rest::Init();
  const auto& s = rest::Get();
  EXPECT_EQ(s.host, "taos");
  EXPECT_EQ(s.port, 6041);
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.DB, "tsdb");
  EXPECT_EQ(s.proto, "https");
}

}  // namespace
}  // namespace service::db::taos::v2
