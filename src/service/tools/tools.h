#pragma once
// Small helpers shared by the service packages.
#include <string>
#include <string_view>
#include <vector>

namespace service::tools {

// l characters drawn uniformly from [0-9a-zA-Z] by a generator made for the
// call and seeded from the clock. Makes names unique; never use it for secrets.
std::string GetRandomString(int l);

// True when some element equals item exactly (same bytes).
bool IsContain(const std::vector<std::string>& items, std::string_view item);

}  // namespace service::tools
