// The SQL layer: drivers by name, and the handle's pool of connections.
#include <gtest/gtest.h>

#include <thread>

#include "service/db/sql/fake_driver.h"
#include "service/db/sql/registry.h"

namespace service::db::sql {
namespace {

using sqltest::FakeDriver;
using sqltest::Stats;

TEST(SqlRegistry, DriversAreFoundByName) {
  auto unknown = Open("mysql", "root:pw@tcp(db:3306)/iot");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "sql: unknown driver \"mysql\"");
  EXPECT_EQ(Open("", "").error().text(), "sql: unknown driver \"\"");

  // Static because the registered driver refers to it and stays in the registry after this test
  // returns.
  static Stats stats;
  EXPECT_FALSE(Register("fake-registry", std::make_shared<FakeDriver>(stats)));
  // A name already taken and a null driver are both refused, and neither changes the list checked
  // below.
  EXPECT_TRUE(Register("fake-registry", std::make_shared<FakeDriver>(stats)));
  EXPECT_TRUE(Register("null", nullptr));
  EXPECT_EQ(Drivers(), std::vector<std::string>{"fake-registry"});
  auto db = Open("fake-registry", "dsn");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(stats.opened, 0);  // nothing until the first statement
  auto r = (*db)->Exec("INSERT INTO t VALUES (?, ?, ?)", {int64_t{1}, std::string("x"), SqlValue{}});
  ASSERT_TRUE(r.ok());
  // The fake reports the number of arguments as the rows affected, so 3 means that all three
  // arrived, the empty value included.
  EXPECT_EQ(r->rows_affected, 3);
  EXPECT_EQ(stats.args.back(), (std::vector<SqlValue>{int64_t{1}, std::string("x"), SqlValue{}}));
  auto rows = (*db)->Query("SELECT 1");
  ASSERT_TRUE(rows.ok());
  // The fake returns the query text as its only cell, which shows that the statement got through
  // unchanged.
  EXPECT_EQ(rows->rows[0][0], SqlValue(std::string("SELECT 1")));
  EXPECT_EQ(stats.opened, 1);  // the idle connection was reused
}

TEST(SqlPool, OpenAndIdleLimitsHoldUnderLoad) {
  Stats stats;
  SqlDB db(std::make_shared<FakeDriver>(stats), "dsn");
  db.SetMaxIdleConns(1);
  db.SetMaxOpenConns(3);
  std::atomic<int> failed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads compete for three connections, and "slow" holds each for 5 ms, so statements
      // overlap and threads have to wait for a place.
      for (int i = 0; i < 10; ++i) failed += !db.Exec("slow").ok();
    });
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(stats.most_running.load(), 3);
  // Once all threads have joined, no connection is in use and the idle limit leaves one. Others
  // may have been closed and reopened on the way, so the check below compares the difference and
  // not opened itself.
  EXPECT_EQ(db.idle(), 1);
  EXPECT_EQ(db.open(), 1);
  EXPECT_EQ(stats.opened - stats.closed, 1);
}

TEST(SqlPool, BrokenConnectionsAreDroppedAndOpenFailuresFreeTheirPlace) {
  Stats stats;
  SqlDB db(std::make_shared<FakeDriver>(stats), "dsn");
  // With a single place, one that was not given back would leave the next Exec waiting instead of
  // failing the test at once.
  db.SetMaxOpenConns(1);
  EXPECT_EQ(db.Exec("break").error().text(), "driver: bad connection");
  EXPECT_EQ(db.open(), 0);
  EXPECT_TRUE(db.Exec("ok").ok());
  // The broken connection and its replacement; the broken one was not handed out again.
  EXPECT_EQ(stats.opened, 2);

  SqlDB refused(std::make_shared<FakeDriver>(stats), "refuse");
  // Again one place: the second and third attempts get as far as the driver only if the failed
  // open before them freed it.
  refused.SetMaxOpenConns(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refused.Exec("x").error().text(), "driver: connection refused");
}

TEST(SqlPool, WaitersGiveUpWithTheirContextAndCloseEndsEverything) {
  Stats stats;
  SqlDB db(std::make_shared<FakeDriver>(stats), "dsn");
  db.SetMaxOpenConns(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before use, so the call must fail although it would not have to wait.
  cancel();
  // The only connection is free, but the context has ended already.
  EXPECT_EQ(db.ExecContext(ctx, "x").error().text(), "context canceled");

  // A waiter for the one connection, which a statement holds, cancelled meanwhile.
  std::jthread holder([&] { EXPECT_TRUE(db.Exec("block").ok()); });
  while (stats.running == 0) std::this_thread::yield();
  auto [waiting, stop] = Context::WithCancel(Context::Background());
  // The cancel comes while "block" still holds the connection, since release is set only after the
  // query has returned. The query can therefore end only through its context.
  std::jthread canceller([&, stop = stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop();
  });
  EXPECT_EQ(db.QueryContext(waiting, "q").error().text(), "context canceled");
  // Lets the holder's statement finish; without it the join would never return. Joining before
  // Close means that no statement is running when the pool shuts down.
  stats.release = true;
  holder.join();

  EXPECT_FALSE(db.Close());
  EXPECT_EQ(db.Exec("x").error().text(), "sql: database is closed");
  EXPECT_EQ(db.open(), 0);
  // Equal counts show that Close left no connection open in the driver.
  EXPECT_EQ(stats.opened.load(), stats.closed.load());
}

}  // namespace
}  // namespace service::db::sql
