/*
 * Writes log lines to standard output, each built whole before Raw writes and flushes it under one
 * lock, so messages from different threads do not mix.
 */
#include "service/http/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "service/base/local_time.h"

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
  std::string line = LocalTime("%Y/%m/%d %H:%M:%S ");
  line += "http: ERROR ";
  line += message;
  line += '\n';
  Raw(line);
}

}  // namespace service::http::log
