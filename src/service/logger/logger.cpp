#include "service/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace service::logger {
namespace {

std::atomic<Level> g_level{Level::Error};
std::mutex g_mu;
FILE* g_out = stdout;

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

void Init() {}  // completed with the configuration store

void SetLevel(Level level) { g_level = level; }
Level GetLevel() { return g_level; }
bool Enabled(Level level) { return level <= g_level.load(std::memory_order_relaxed); }

void Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  char ts[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::lock_guard lock(g_mu);
  std::fprintf(g_out, "time=\"%s\" level=%s msg=\"%.*s\"\n", ts, Name(level),
               static_cast<int>(message.size()), message.data());
  std::fflush(g_out);
}

void Fatal(std::string_view message) {
  Log(Level::Fatal, message);
  std::exit(1);
}

}  // namespace service::logger

namespace service::stdlog {

void Print(std::string_view message) {
  char ts[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = ts;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

}  // namespace service::stdlog
