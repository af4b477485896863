#include "service/app/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/config/config.h"

namespace service::app {
namespace {
namespace fs = std::filesystem;

class LoadConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Reset();
    dir = fs::temp_directory_path() / ("setup_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "etc");
  }
  void TearDown() override {
    config::Reset();
    fs::remove_all(dir);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / "etc" / name) << text; }
  // Loads and returns what went to standard error.
  std::string Load(const CommandLine& flags) {
    testing::internal::CaptureStderr();
    LoadConfiguration(flags);
    return testing::internal::GetCapturedStderr();
  }
  CommandLine Flags(std::string suffix = "ini") { return CommandLine{(dir / "etc").string(), "config", suffix}; }

  fs::path dir;
};

TEST_F(LoadConfigurationTest, IniBesideJsonIsReadWithTheDefaultFlags) {
  Write("config.ini", "[log]\nlevel = info\n[service]\nport = 9100\n");
  Write("config.json", "{\"log\": {\"level\": \"debug\"}}");
  EXPECT_EQ(Load(Flags()), "");
  EXPECT_EQ(config::GetString("log.level"), "info");
  EXPECT_EQ(config::GetInt("service.port"), 9100);
  EXPECT_EQ(config::GetInt("service.rpcPort"), 9010);  // defaults fill the rest
}

TEST_F(LoadConfigurationTest, EmptySuffixReadsTheEnvFormatAndYamlSuffixReadsYaml) {
  Write("config.env", "log.level=warn\n");
  Load(Flags(""));
  EXPECT_EQ(config::GetString("log.level"), "warn");
  Write("config.yaml", "log:\n  level: trace\n");
  Load(Flags("yaml"));
  EXPECT_EQ(config::GetString("log.level"), "trace");
}

TEST_F(LoadConfigurationTest, FileErrorsAreLoggedAndStartUpGoesOnWithDefaults) {
  struct Case {
    CommandLine flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Flags(), "Config File \"config\" Not Found in \"[" + (dir / "etc").string() + "]\""},
      {CommandLine{"", "config", "ini"}, "Config File \"config\" Not Found in \"[]\""},
      {CommandLine{(dir / "etc").string(), "", "ini"},
       "Config File \"config\" Not Found in \"[" + (dir / "etc").string() + "]\""},
  };
  for (const auto& c : cases) {
    config::Reset();
    std::string err = Load(c.flags);
    EXPECT_NE(err.find(" 读取配置错误, " + c.error + "\n"), std::string::npos) << err;
    EXPECT_EQ(config::GetString("log.level"), "ERROR");
  }
  Write("config", "not = [valid");
  std::string unsupported = Load(Flags("xml"));
  EXPECT_NE(unsupported.find("读取配置错误, Unsupported Config Type \"xml\"\n"), std::string::npos) << unsupported;
  Write("config.ini", "[log\n");
  std::string broken = Load(Flags());
  EXPECT_NE(broken.find("读取配置错误, While parsing config: "), std::string::npos) << broken;
  EXPECT_EQ(config::GetString("log.level"), "ERROR");
}

TEST_F(LoadConfigurationTest, HomeDirectoryInTheSearchPath) {
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.c_str(), 1);
  Write("config.ini", "[log]\nlevel = debug\n");
  Load(CommandLine{"$HOME/etc", "config", "ini"});
  setenv("HOME", old_home.c_str(), 1);
  EXPECT_EQ(config::GetString("log.level"), "debug");
}

}  // namespace
}  // namespace service::app
