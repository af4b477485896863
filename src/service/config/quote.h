#pragma once
#include <string>
#include <string_view>

namespace service::config {

// The text in double quotes with escapes, as the "%q" of the configuration
// messages: printable characters (any script) kept, \" \\ \n \t \r and the
// like escaped, other control bytes and invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

}  // namespace service::config
