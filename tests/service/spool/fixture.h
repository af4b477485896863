/*
 * Ties spools, clock and log to the life of one test. SetUp sends the logger to a temporary file,
 * Opts gives spools the directory and a clock that reads now, and Log returns what that file
 * holds. Spools must not use their clock after the fixture is gone, because it refers to the
 * fixture.
 */
#pragma once
// A fresh spool directory per test, a clock the test moves, and the log
// lines written meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "service/logger/logger.h"
#include "service/spool/spool.h"

namespace service::spool {

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          ("spool_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir);
    log = std::tmpfile();
    logger::SetOutput(log);
    logger::SetLevel(logger::Level::Info);
  }
  void TearDown() override {
    // The logger lets go of the file before it is closed.
    logger::SetOutput(nullptr);
    logger::SetLevel(logger::Level::Error);
    std::fclose(log);
    std::filesystem::remove_all(dir);
  }

  Options Opts(int64_t maxBytes = int64_t{1} << 30, int64_t maxAgeS = 86'400) {
    Options o;
    o.dir = dir.string();
    o.maxBytes = maxBytes;
    o.maxAge = std::chrono::seconds(maxAgeS);
    o.nowMs = [this] { return now.load(); };
    return o;
  }
  // On failure the result is a null pointer, which the caller has to check before use.
  std::shared_ptr<Spool> Must(Result<std::shared_ptr<Spool>> r) {
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }
  void ClearLog() {
    // Both buffers are emptied first, or text still held there could reach the file after the cut.
    logger::Flush();
    std::fflush(log);
    ASSERT_EQ(ftruncate(fileno(log), 0), 0);
    std::rewind(log);
  }
  std::string Log() {
    logger::Flush();
    std::string out;
    std::rewind(log);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;) out.append(buf, n);
    return out;
  }

  std::filesystem::path dir;
  std::FILE* log = nullptr;
  std::atomic<int64_t> now{1'700'000'000'000};
};

}  // namespace service::spool
