#include "service/config/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "service/config/config.h"

namespace service::config {
namespace {
namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    dir = fs::temp_directory_path() / ("config_file_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetDefault("log.level", "ERROR");
  }
  void TearDown() override {
    Reset();
    fs::remove_all(dir);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  FileSource Source(std::string format) { return FileSource{{dir.string()}, "config", std::move(format)}; }

  fs::path dir;
};

TEST_F(FileTest, CandidateOrderPrefersTheConfiguredFormatsOwnExtension) {
  struct Case {
    std::vector<std::string> files;
    std::string format;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      // A config.json beside config.ini must not hide the ini file.
      {{"config.json", "config.ini"}, "ini", "config.ini"},
      {{"config.yml", "config.json"}, "yaml", "config.yml"},
      {{"config.yml", "config.yaml"}, "yaml", "config.yaml"},
      {{"config.env", "config.dotenv", "config.toml"}, "env", "config.env"},
      // Without a file of its own format, the fixed order decides.
      {{"config.ini", "config.toml", "config.json"}, "yaml", "config.json"},
      {{"config.hcl", "config.props"}, "ini", "config.props"},
      {{"config"}, "ini", "config"},
      {{"config", "config.ini"}, "ini", "config.ini"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& f : c.files) Write(f, "");
    auto found = FindConfigFile(Source(c.format));
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(fs::path(*found).filename(), c.chosen) << c.format;
  }
}

TEST_F(FileTest, FileInAnotherFormatIsParsedInTheConfiguredOne) {
  Write("config.toml", "[log]\nlevel = \"info\"\n");
  ASSERT_FALSE(ReadInConfig(Source("ini")));  // TOML tables read as INI sections
  EXPECT_EQ(GetString("log.level"), "info");
  Write("config.json", "{\n  \"log\": {\"level\": \"warn\"}\n}\n");
  auto err = ReadInConfig(Source("ini"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("While parsing config: ", 0), 0u) << err.text();
  // A failed read keeps what was there.
  EXPECT_EQ(GetString("log.level"), "info");
}

TEST_F(FileTest, ErrorTextsForMissingFilesAndUnsupportedFormats) {
  auto missing = ReadInConfig(Source("ini"));
  EXPECT_EQ(missing.text(), "Config File \"config\" Not Found in \"[" + dir.string() + "]\"");
  EXPECT_EQ(ReadInConfig(FileSource{{}, "config", "ini"}).text(), "Config File \"config\" Not Found in \"[]\"");
  Write("config", "log.level=debug\n");
  EXPECT_EQ(ReadInConfig(Source("xml")).text(), "Unsupported Config Type \"xml\"");
  EXPECT_EQ(GetString("log.level"), "ERROR");
}

TEST_F(FileTest, ReadsIntoTheFileLayerUnderTheEnvironment) {
  Write("config.yaml", "log:\n  level: info\nservice:\n  port: 0x10\n");
  ASSERT_FALSE(ReadInConfig(Source("yaml")));
  EXPECT_EQ(GetString("log.level"), "info");
  EXPECT_EQ(GetInt("service.port"), 16);
  setenv("LOG.LEVEL", "debug", 1);
  EXPECT_EQ(GetString("log.level"), "debug");
  unsetenv("LOG.LEVEL");
}

TEST(AbsDir, ResolvesRelativeAndHomeDirectories) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(AbsDir("./etc/"), cwd + "/etc");
  EXPECT_EQ(AbsDir("/etc/x/../y"), "/etc/y");
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(AbsDir("$HOME"), "/home/someone");
  EXPECT_EQ(AbsDir("$HOME/conf"), "/home/someone/conf");
  EXPECT_EQ(AbsDir("$HOMEX"), cwd + "/$HOMEX");
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace service::config
