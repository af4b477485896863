#pragma once
// The current local time in a strftime format, for log line prefixes.
//
//   LocalTime("%Y/%m/%d %H:%M:%S ")   // "2026/12/16 22:35:37 "
#include <string>

namespace service {

std::string LocalTime(const char* format);

}  // namespace service
