#include "service/app/flags.h"

#include <gtest/gtest.h>

#include "service/app/setup.h"

namespace service::app {
namespace {

TEST(CommandLine, ReadsFlagsTheSingleDashWay) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  };
  const std::vector<Case> cases = {
      {{}, {"./etc/", "config", "ini"}},
      {{"-config", "/srv/etc", "-configName=app", "--configSuffix", "yaml"}, {"/srv/etc", "app", "yaml"}},
      {{"--config=/x", "-configSuffix="}, {"/x", "config", ""}},
      // A value may itself start with a dash.
      {{"-configName", "-odd"}, {"./etc/", "-odd", "ini"}},
      // "--" and the first non-flag argument end the flags.
      {{"-config", "a", "--", "-nope"}, {"a", "config", "ini"}},
      {{"positional", "-nope"}, {"./etc/", "config", "ini"}},
      {{"-", "-nope"}, {"./etc/", "config", "ini"}},
  };
  for (const auto& c : cases) {
    std::string message;
    auto got = ParseCommandLine("prog", c.args, message);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(got)) << message;
    const auto& cl = std::get<CommandLine>(got);
    EXPECT_EQ(cl.config_path, c.want.config_path);
    EXPECT_EQ(cl.config_name, c.want.config_name);
    EXPECT_EQ(cl.config_suffix, c.want.config_suffix);
    EXPECT_EQ(message, "");
  }
}

TEST(CommandLine, HelpAndErrorsEndWithUsageAndTheirStatus) {
  const std::string usage =
      "Usage of prog:\n"
      "  -config string\n    \t配置文件所属文件夹路径,默认:./etc/ (default \"./etc/\")\n"
      "  -configName string\n    \t配置文件名称,默认:config (default \"config\")\n"
      "  -configSuffix string\n    \t配置文件后缀类型,默认:ini (default \"ini\")\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // before the usage; empty for help
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-config", "x", "-help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-nope=1"}, 2, "flag provided but not defined: -nope\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"---config"}, 2, "bad flag syntax: ---config\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    std::string message;
    auto got = ParseCommandLine("prog", c.args, message);
    ASSERT_TRUE(std::holds_alternative<int>(got)) << c.args[0];
    EXPECT_EQ(std::get<int>(got), c.status) << c.args[0];
    EXPECT_EQ(message, c.first_line + usage) << c.args[0];
  }
}

}  // namespace
}  // namespace service::app
