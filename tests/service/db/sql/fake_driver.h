/*
 * Stands in for a database with connections that react to a few special statements and note what
 * happens in a Stats owned by the test. FakeDriver::Open records the DSN and makes a FakeConn, and
 * both keep a reference to the same Stats, which must outlive them.
 */
#pragma once
// An SQL driver for tests: it records what it is asked and answers with
// canned results; its connections can be told to break.
#include <atomic>
#include <mutex>
#include <thread>

#include "service/db/sql/driver.h"

namespace sqltest {

using namespace service;
using namespace service::db::sql;

// The atomics are used without a lock; mu guards only the two vectors.
struct Stats {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<bool> release{false};  // ends the statement "block"
  std::mutex mu;
  std::vector<std::string> dsns;
  std::vector<std::vector<SqlValue>> args;
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(Stats& s) : s_(s) {}
  // The call counts as running before it sleeps or blocks, so a test can wait for running to rise
  // and know the connection is held. After "break" the connection stays broken and each later Exec
  // fails too.
  Result<ExecResult> Exec(const Context&, std::string_view query, const std::vector<SqlValue>& args) override {
    Enter();
    {
      std::lock_guard lock(s_.mu);
      s_.args.push_back(args);
    }
    if (query == "break") broken_ = true;
    if (query == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (query == "block" && !s_.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --s_.running;
    if (broken_) return Error("driver: bad connection");
    return ExecResult{7, static_cast<int64_t>(args.size())};
  }
  Result<Rows> Query(const Context&, std::string_view query, const std::vector<SqlValue>&) override {
    Enter();
    --s_.running;
    return Rows{{"q"}, {{std::string(query)}}};
  }
  bool Valid() const override { return !broken_; }
  Error Close() override {
    ++s_.closed;
    return {};
  }

 private:
  // Raises the peak without a lock. A failed exchange reloads most: with now 3 and most 2, if
  // another thread stores 4 first, most becomes 4 and the loop ends.
  void Enter() {
    int now = ++s_.running;
    int most = s_.most_running.load();
    while (now > most && !s_.most_running.compare_exchange_weak(most, now)) {
    }
  }
  Stats& s_;
  bool broken_ = false;
};

class FakeDriver final : public Driver {
 public:
  explicit FakeDriver(Stats& s) : s_(s) {}
  Result<std::unique_ptr<Conn>> Open(std::string_view dsn) override {
    {
      std::lock_guard lock(s_.mu);
      s_.dsns.emplace_back(dsn);
    }
    // Refused after the DSN is recorded but before opened is raised, so opened and closed still
    // balance.
    if (dsn == "refuse") return Error("driver: connection refused");
    ++s_.opened;
    return std::unique_ptr<Conn>(new FakeConn(s_));
  }

 private:
  Stats& s_;
};

}  // namespace sqltest
