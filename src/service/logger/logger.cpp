/*
 * Writes levelled log lines to one process-wide stream, and plain timestamped lines to standard
 * error. Init takes level and file from the configuration and reports its own failures through
 * stdlog, since the log output is not ready yet. Log drops messages above the current level
 * without locking, then writes under the mutex that guards the stream pointers. Both Fatal
 * functions flush before ending the process.
 */
#include "service/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "service/base/local_time.h"
#include "service/config/config.h"
#include "service/config/quote.h"

namespace service::logger {
namespace {

std::atomic<Level> g_level{Level::Error};
std::mutex g_mu;
std::FILE* g_out = nullptr;   // nullptr: standard output
std::FILE* g_owned = nullptr;  // the log file opened by Init

// Call with g_mu held, since SetOutput and Init may swap the stream at any time.
std::FILE* Out() { return g_out ? g_out : stdout; }

const char* Name(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "error";
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string n(name);
  // The cast to unsigned char matters: tolower is undefined for negative char values.
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return Level::Error;
}

void Init() {
  const Level level = ParseLevel(config::GetString("log.level"));
  const std::string file = config::GetString("log.file");
  if (!file.empty()) {
    std::error_code ec;
    std::filesystem::create_directories("logs", ec);
    if (ec) stdlog::Fatal("log dir: mkdir logs: " + ec.message() + " \n");
    const std::string path = "logs/" + file;
    // O_APPEND puts each write at the current end of the file, even when another process appends
    // to it too.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (f == nullptr) {
      // Taken before close, which may overwrite errno.
      std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      stdlog::Fatal("log open: open " + path + ": " + why + " \n");
    }
    std::lock_guard lock(g_mu);
    // Closing under the lock means no Log call is writing to the old file. Only g_owned is closed
    // here, so a stream given to SetOutput stays its owner's business.
    if (g_owned) std::fclose(g_owned);
    g_owned = g_out = f;
  } else {
    std::lock_guard lock(g_mu);
    g_out = nullptr;
  }
  SetLevel(level);
}

void SetLevel(Level level) { g_level = level; }
Level GetLevel() { return g_level; }
// Levels count up from Panic (0) to Trace (6). With Warn (3) set, Error (2) passes and Info (4)
// does not. Relaxed order is enough because no other data is published through the level.
bool Enabled(Level level) { return level <= g_level.load(std::memory_order_relaxed); }

// nullptr selects standard output again; any other stream must stay open while it is set here.
void SetOutput(std::FILE* out) {
  std::lock_guard lock(g_mu);
  g_out = out;
}

void Flush() {
  std::lock_guard lock(g_mu);
  std::fflush(Out());
}

void Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  // "+0800" -> "+08:00"
  std::string when = LocalTime("%Y-%m-%dT%H:%M:%S%z");
  if (when.size() >= 5) when.insert(when.size() - 2, ":");
  std::string line = "time=\"" + when + "\" level=" + Name(level) + " msg=" + config::Quote(message) + "\n";
  // The line is already complete, so the lock covers just the write and flush, and lines from
  // different threads do not mix.
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), Out());
  std::fflush(Out());
}

// A fatal line may come from any thread (a bus client's, say) while others
// still run: the process ends at once after the log is flushed, without the
// static destructors and exit handlers that would tear shared state down
// under those threads.
void Fatal(std::string_view message) {
  Log(Level::Fatal, message);
  Flush();
  // _Exit does not flush stdio buffers, so every open output stream is flushed here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace service::logger

namespace service::stdlog {

void Print(std::string_view message) {
  std::string line = LocalTime("%Y/%m/%d %H:%M:%S ");
  line.append(message);
  // Init's messages already end in a line break and get no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view message) {
  Print(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace service::stdlog
