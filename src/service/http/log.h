#pragma once
// The server framework's own logger: lines on standard output, apart from the
// process logger, for what the framework itself reports (failed sends,
// recovered panics).
#include <string_view>

namespace service::http::log {

// "2006/01/02 15:04:05 http: ERROR " + message.
void Error(std::string_view message);
// The message exactly as given.
void Raw(std::string_view message);

}  // namespace service::http::log
