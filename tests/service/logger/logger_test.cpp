/*
 * Checks the logger end to end: level names, the line format in the log file, file creation, and
 * the exits on fatal conditions. Init takes log.level and log.file from the config and opens the
 * file under "logs" in the current directory, so the fixture changes directory and fills the
 * config before each test calls it. Output, level, config and working directory are process-wide,
 * and TearDown puts them back.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/config/config.h"

namespace service::logger {
namespace {
namespace fs = std::filesystem;

// An empty or unknown name falls back to Error. Names are not trimmed, so "warn " with its space
// counts as unknown.
TEST(Level, NamesSelectLevelsWithoutRegardToCase) {
  struct Case { std::string name; Level want; };
  for (const auto& c : std::vector<Case>{{"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error},
                                         {"warn", Level::Warn}, {"Warning", Level::Warn}, {"INFO", Level::Info},
                                         {"debug", Level::Debug}, {"trace", Level::Trace}, {"", Level::Error},
                                         {"verbose", Level::Error}, {"warn ", Level::Error}}) {
    EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
  }
}

// Runs each test in a fresh working directory, where "logs" is created.
class LoggerInit : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart, and removing the directory first clears
  // what an earlier run with the same id may have left.
  void SetUp() override {
    old_cwd = fs::current_path();
    dir = fs::temp_directory_path() / ("logger_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    config::Reset();
    config::SetDefault("log.level", "ERROR");
  }
  void TearDown() override {
    SetOutput(nullptr);
    SetLevel(Level::Error);
    config::Reset();
    // Leaves the directory before deleting it, since it is the current one.
    fs::current_path(old_cwd);
    fs::remove_all(dir);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path old_cwd, dir;
};

TEST_F(LoggerInit, WritesLevelledLinesToTheLogFileAppending) {
  { std::ofstream(dir / "existing"); }
  fs::create_directories("logs");
  // The temporary stream closes at the end of this statement, so the line is on disk before Init
  // opens the file.
  std::ofstream("logs/app.log") << "earlier line\n";
  config::SetFileValue("log.level", "Warning");
  config::SetFileValue("log.file", "app.log");
  Init();
  EXPECT_EQ(GetLevel(), Level::Warn);
  Error("disk \"full\"\nnext");
  Warn("网关 启动错误");
  Info("not written");
  // Needed before the file is read, or buffered lines could be missing.
  Flush();
  std::string text = Read("logs/app.log");
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  // Quotes and newlines in a message are escaped, which keeps each entry on one line.
  EXPECT_NE(text.find("level=error msg=\"disk \\\"full\\\"\\nnext\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=warning msg=\"网关 启动错误\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  // The first entry must start right after the old line: its newline is at index 12, so "time=" is
  // expected at 13.
  EXPECT_EQ(text.find("time=\""), text.find('\n') + 1);
}

TEST_F(LoggerInit, CreatesTheDirectoryAndFileWithOpenPermissions) {
  config::SetFileValue("log.file", "new.log");
  // Clears the process's mask so the requested mode shows unchanged; with a mask of 022 the file
  // would be 0644.
  mode_t old = umask(0);
  Init();
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat("logs/new.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(LoggerInit, UnusableDirectoryOrFileEndsTheProcess) {
  std::ofstream("logs") << "a file where the directory should be";
  config::SetFileValue("log.file", "x.log");
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its stderr,
  // so the test itself survives the exit.
  EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1), "log dir: ");
  fs::remove("logs");
  fs::create_directories("logs/x.log");  // a directory where the file should be
  EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1), "log open: open logs/x.log: ");
}

TEST_F(LoggerInit, FatalWritesThenExitsWithStatusOne) {
  // The empty pattern matches any stderr output, so this line pins only the exit status; the next
  // one pins the whole text through its anchors.
  EXPECT_EXIT(Fatal("cannot connect"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(stdlog::Fatal("plain"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} plain\n$");
}

}  // namespace
}  // namespace service::logger
