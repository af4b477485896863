#pragma once
// Command-line flags read the way single-dash flag parsers do: "-name value",
// "-name=value", two dashes as one, "--" or the first non-flag argument ends
// the flags; "-h" and "-help" ask for the usage unless defined.
#include <map>
#include <string>
#include <vector>

namespace service::app {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // "flag provided but not defined: -nope" and the like
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text flag with its default and help text.
  void String(const std::string& name, std::string default_value, std::string usage);
  ParseResult Parse(const std::vector<std::string>& args);

  const std::string& Get(const std::string& name) const { return flags_.at(name).value; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and every flag, sorted by name, with its help text
  // and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string value, default_value, usage;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace service::app
