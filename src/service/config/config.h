#pragma once
// The process-wide configuration store: dotted keys ("section.name") matched
// without regard to case, read from three layers: environment variables (named
// by the key in upper case, dots kept: LOG.LEVEL; empty counts as unset), then
// the configuration file, then built-in defaults. The environment is looked up
// at every read. A non-empty variable named by the section alone (REDIS)
// hides every key of that section, which then reads as unset.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/setting.h"

namespace service::config {

std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);
std::vector<std::string> GetStringList(std::string_view key);

// True when any layer holds the key.
bool IsSet(std::string_view key);
// True when the environment or the file holds the key: the operator chose the
// value, so a built-in default (a random client id) may be replaced by a
// better one.
bool IsSetByOperator(std::string_view key);
// The keys that have a built-in default (lower case).
std::vector<std::string> DefaultKeys();

// Layer writers, for start-up and tests.
void SetDefault(std::string_view key, std::string value);
void SetDefault(std::string_view key, const char* value);
void SetDefault(std::string_view key, int64_t value);
void SetDefault(std::string_view key, int value);
void SetDefault(std::string_view key, bool value);
void SetFileValue(std::string_view key, std::string value);
// Replaces the whole file layer (keys are lower-cased).
void SetFileSettings(const std::map<std::string, Setting>& settings);
// Drops the file layer and the defaults (tests).
void Reset();

}  // namespace service::config
