/*
 * Maps a format name to its parser and builds the dotted, lower-case keys that settings are stored
 * under. Family folds the aliases to one name, so that SameFormat and the dispatch in ParseFormat
 * agree on them.
 */
#include "service/config/parse.h"

#include <algorithm>
#include <cctype>

namespace service::config {
namespace {

std::string_view Family(std::string_view f) {
  if (f == "yml") return "yaml";
  if (f == "props" || f == "prop") return "properties";
  if (f == "env") return "dotenv";
  return f;
}

}  // namespace

// Matches exactly, so "JSON" or ".json" is not accepted.
bool IsSupportedFormat(std::string_view format) {
  return std::find(kFormats.begin(), kFormats.end(), format) != kFormats.end();
}

bool SameFormat(std::string_view a, std::string_view b) { return Family(a) == Family(b); }

std::string JoinKey(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  if (!out.empty()) out += '.';
  out.append(key);
  // The prefix is lowered too: "Log" and "Level" give "log.level". The cast to unsigned char is
  // needed because tolower is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Settings> ParseFormat(std::string_view format, std::string_view text) {
  auto f = Family(format);
  if (f == "json") return ParseJson(text);
  if (f == "toml") return ParseToml(text);
  if (f == "yaml") return ParseYaml(text);
  if (f == "properties") return ParseProperties(text);
  if (f == "hcl") return ParseHcl(text);
  if (f == "dotenv") return ParseDotenv(text);
  if (f == "ini") return ParseIni(text);
  return Error("Unsupported Config Type " + std::string(format));
}

}  // namespace service::config
