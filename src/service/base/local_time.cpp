/*
 * Formats the current time into a 64-byte buffer; a result that does not fit comes back empty.
 */
#include "service/base/local_time.h"

#include <ctime>

namespace service {

std::string LocalTime(const char* format) {
  char text[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

}  // namespace service
