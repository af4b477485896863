#pragma once
// The process-wide configuration store: dotted keys ("section.name") matched
// without regard to case, read from three layers: environment variables (named
// by the key in upper case, dots kept: LOG.LEVEL), then the configuration file,
// then built-in defaults. The environment is looked up at every read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service::config {

std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);
std::vector<std::string> GetStringList(std::string_view key);

// True when any layer holds the key.
bool IsSet(std::string_view key);

// Layer writers, for start-up and tests.
void SetDefault(std::string_view key, std::string value);
void SetDefault(std::string_view key, int64_t value);
void SetDefault(std::string_view key, bool value);
void SetFileValue(std::string_view key, std::string value);
// Drops the file layer and the defaults (tests).
void Reset();

}  // namespace service::config
