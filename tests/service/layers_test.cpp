// The core packages (base, json, model, config, logger) sit below every
// other package: their sources include, and their libraries link, only core
// packages beneath them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::set<std::string>> kMayUse = {
    {"base", {"base"}},
    {"json", {"base", "json"}},
    {"config", {"base", "config"}},
    {"logger", {"base", "config", "logger"}},
    {"model", {"base", "json", "model"}},
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Layers, CorePackagesIncludeAndLinkNoHigherPackage) {
  const fs::path root = fs::path(SOURCE_DIR) / "src" / "service";
  const std::regex include(R"re(#include\s+"service/([^/"]+)/)re");
  // svc_<package>[_part] names a library; followed by "(" it is a CMake function.
  const std::regex link(R"re(\bsvc_([a-z0-9_]+)\b(?!\s*\())re");
  for (const auto& [package, allowed] : kMayUse) {
    ASSERT_TRUE(fs::is_directory(root / package)) << package;
    for (const auto& entry : fs::recursive_directory_iterator(root / package)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = Read(entry.path());
      const std::string name = entry.path().filename().string();
      if (name == "CMakeLists.txt") {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
          const std::string lib = (*it)[1];
          const std::string top = lib.substr(0, lib.find('_'));
          EXPECT_TRUE(allowed.count(top)) << entry.path() << " links svc_" << lib;
        }
        continue;
      }
      for (auto it = std::sregex_iterator(text.begin(), text.end(), include); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(allowed.count((*it)[1])) << entry.path() << " includes service/" << (*it)[1];
      }
    }
  }
}

}  // namespace
