/*
 * Locates a configuration file by trying name and extension combinations directory by directory,
 * then loads it into the store's file layer. ReadInConfig drives the rest: it takes the path from
 * FindConfigFile, hands the text to ParseFormat and passes the settings to SetFileSettings last,
 * once parsing has succeeded. AbsDir stands apart and prepares directories for the search list.
 */
#include "service/config/file.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/config/config.h"
#include "service/config/parse.h"
#include "service/config/quote.h"

namespace service::config {
namespace fs = std::filesystem;
namespace {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Duplicates are skipped, so the first mention fixes the rank: "yaml" gives config.yaml,
// config.yml, config.json, config.toml and so on, with bare "config" last.
std::vector<std::string> Candidates(const FileSource& source) {
  std::vector<std::string> exts;
  auto add = [&exts](std::string_view e) {
    if (std::find(exts.begin(), exts.end(), e) == exts.end()) exts.emplace_back(e);
  };
  if (IsSupportedFormat(source.format)) add(source.format);
  for (auto e : kFormats)
    if (SameFormat(e, source.format)) add(e);
  for (auto e : kFormats) add(e);
  std::vector<std::string> names;
  for (const auto& e : exts) names.push_back(source.name + "." + e);
  names.push_back(source.name);
  return names;
}

}  // namespace

std::string AbsDir(std::string_view dir) {
  std::string d(dir);
  // Dropping five characters keeps the slash: with HOME=/root, "$HOME/conf" becomes "/root/conf",
  // while "$HOMER" is left alone.
  if (d == "$HOME" || d.rfind("$HOME/", 0) == 0) d = HomeDir() + d.substr(5);
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(d), ec);
  if (ec) p = fs::path(d);
  std::string out = p.lexically_normal().string();
  // Normalising keeps a trailing slash, so it is cut here, except for the root "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> FindConfigFile(const FileSource& source) {
  for (const auto& dir : source.dirs) {
    for (const auto& name : Candidates(source)) {
      fs::path p = fs::path(dir) / name;
      if (IsFile(p)) return p.string();
    }
  }
  std::string dirs = "[";
  for (size_t i = 0; i < source.dirs.size(); ++i) dirs += (i ? " " : "") + source.dirs[i];
  dirs += "]";
  return Error("Config File " + Quote(source.name) + " Not Found in " + Quote(dirs));
}

Error ReadInConfig(const FileSource& source) {
  auto path = FindConfigFile(source);
  if (!path) return path.error();
  if (!IsSupportedFormat(source.format)) return Error("Unsupported Config Type " + Quote(source.format));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Error("open " + *path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // The configured format decides the parser, not the extension found: with "ini", a config.json
  // is still parsed as INI.
  auto settings = ParseFormat(source.format, text.str());
  if (!settings) return Error("While parsing config: " + settings.error().text());
  SetFileSettings(*settings);
  return {};
}

}  // namespace service::config
