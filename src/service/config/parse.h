#pragma once
// Parsers of the configuration file formats. Each turns the file's text into
// flat settings: nested sections joined by dots ("log" { "level" } is
// "log.level"), keys lower-cased.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/config/setting.h"

namespace service::config {

using Settings = std::map<std::string, Setting>;

// The accepted format names, also the extensions searched, in search order.
inline constexpr std::array<std::string_view, 11> kFormats = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

bool IsSupportedFormat(std::string_view format);
// True when both names are read by the same parser ("yaml" and "yml").
bool SameFormat(std::string_view a, std::string_view b);

// Parses text in the format; the error is the parser's own message.
Result<Settings> ParseFormat(std::string_view format, std::string_view text);

Result<Settings> ParseJson(std::string_view text);
Result<Settings> ParseToml(std::string_view text);
Result<Settings> ParseYaml(std::string_view text);
Result<Settings> ParseIni(std::string_view text);
Result<Settings> ParseProperties(std::string_view text);
Result<Settings> ParseDotenv(std::string_view text);
Result<Settings> ParseHcl(std::string_view text);

// "a" + "b" -> "a.b", lower-cased; an empty prefix gives the key alone.
std::string JoinKey(std::string_view prefix, std::string_view key);

}  // namespace service::config
