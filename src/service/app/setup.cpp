/*
 * Turns the command line into process-wide flags and loads the configuration they point to. Setup
 * drives the sequence: ParseCommandLine hands back either the flags or an exit status and leaves
 * printing and exiting to its caller. The flags are stored only after a good parse, so until then
 * Flags() returns the built-in defaults.
 */
#include "service/app/setup.h"

#include <cstdio>
#include <cstdlib>

#include "service/app/flags.h"
#include "service/config/defaults.h"
#include "service/config/file.h"
#include "service/logger/logger.h"

namespace service::app {
namespace {
CommandLine g_flags;
}

std::variant<CommandLine, int> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                                std::string& message) {
  // The struct's own initial values serve as the flag defaults, which keeps them defined in one
  // place.
  CommandLine defaults;
  FlagSet set(program);
  set.String("config", defaults.config_path, "配置文件所属文件夹路径,默认:./etc/");
  set.String("configName", defaults.config_name, "配置文件名称,默认:config");
  set.String("configSuffix", defaults.config_suffix, "配置文件后缀类型,默认:ini");
  auto result = set.Parse(args);
  if (result.outcome == FlagSet::Outcome::kHelp) {
    message += set.Usage();
    return 0;
  }
  if (result.outcome == FlagSet::Outcome::kError) {
    message += result.error + "\n" + set.Usage();
    return 2;
  }
  return CommandLine{set.Get("config"), set.Get("configName"), set.Get("configSuffix")};
}

void LoadConfiguration(const CommandLine& flags) {
  if (auto err = config::SetKeyTableDefaults()) stdlog::Fatal(err.text());
  config::FileSource source;
  source.format = flags.config_suffix.empty() ? "env" : flags.config_suffix;
  // An empty name keeps the one FileSource starts with, and an empty path adds no directory.
  if (!flags.config_name.empty()) source.name = flags.config_name;
  if (!flags.config_path.empty()) source.dirs.push_back(config::AbsDir(flags.config_path));
  if (auto err = config::ReadInConfig(source)) stdlog::Print("读取配置错误, " + err.text());
}

void Setup(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "gateway-httpclient";
  // With argc 0 both offsets are 0, which gives an empty range instead of one that starts past its
  // end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  auto parsed = ParseCommandLine(program, args, message);
  if (auto* status = std::get_if<int>(&parsed)) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::exit(*status);
  }
  g_flags = std::get<CommandLine>(parsed);
  LoadConfiguration(g_flags);
}

const CommandLine& Flags() { return g_flags; }

}  // namespace service::app
