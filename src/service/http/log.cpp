#include "service/http/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace service::http::log {
namespace {
std::mutex g_mu;
}

void Raw(std::string_view message) {
  std::lock_guard lock(g_mu);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
}

void Error(std::string_view message) {
  char ts[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = ts;
  line += "http: ERROR ";
  line += message;
  line += '\n';
  Raw(line);
}

}  // namespace service::http::log
