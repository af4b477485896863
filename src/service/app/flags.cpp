/*
 * Keeps text flags in a map and reads the arguments against it in one left-to-right pass that
 * stops at the first bad flag. Flags must be registered before parsing, since an unregistered name
 * is an error.
 */
#include "service/app/flags.h"

#include "service/config/quote.h"

namespace service::app {

void FlagSet::String(const std::string& name, std::string default_value, std::string usage) {
  // Stored twice because parsing overwrites value, while the usage text still needs the default.
  flags_[name] = Flag{default_value, default_value, std::move(usage)};
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto fail = [](std::string text) { return ParseResult{Outcome::kError, std::move(text)}; };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag, so it ends the flags and stays among the remaining
    // arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      ++dashes;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits: "-a=b=c" gives name "a" and value "b=c".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return ParseResult{Outcome::kHelp, {}};
      return fail("flag provided but not defined: -" + name);
    }
    // The next argument is taken even when it starts with a dash: "-config -h" sets config to
    // "-h".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    it->second.value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n    \t" + flag.usage;
    if (!flag.default_value.empty()) out += " (default " + config::Quote(flag.default_value) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace service::app
