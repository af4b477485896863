#pragma once
// The framework's start-up step, run first thing in main: reads the three
// flags, sets the defaults of every configuration key and reads the
// configuration file.
//   -config        directory searched for the file (default "./etc/")
//   -configName    file name without extension (default "config")
//   -configSuffix  format the file is parsed in (default "ini"; empty: "env")
// "-h"/"-help" print the usage on standard error and exit 0; a bad command
// line prints the error and the usage and exits 2. A file that is missing or
// does not parse is reported on standard error and start-up goes on.
#include <string>
#include <variant>
#include <vector>

namespace service::app {

struct CommandLine {
  std::string config_path = "./etc/";
  std::string config_name = "config";
  std::string config_suffix = "ini";
};

// The parsed flags, or the exit status when the process must end (0 after
// the usage was asked for, 2 for a bad command line); what is to be printed
// on standard error is appended to `message`.
std::variant<CommandLine, int> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                                std::string& message);

// Defaults, file format, search directory and file, in that order. A file
// error is logged as "读取配置错误, " + the error.
void LoadConfiguration(const CommandLine& flags);

// Both of the above for the real command line; exits when the flags say so.
void Setup(int argc, char** argv);

// The flags as parsed by Setup.
const CommandLine& Flags();

}  // namespace service::app
