#pragma once
// Finding and reading the configuration file into the store's file layer.
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"

namespace service::config {

struct FileSource {
  std::vector<std::string> dirs;  // absolute search directories, in order
  std::string name = "config";    // file name without extension
  std::string format = "ini";     // the format the file is parsed in
};

// The directory made absolute against the working directory; a leading
// "$HOME" stands for the user's home directory.
std::string AbsDir(std::string_view dir);

// In each directory, the first existing candidate of: the name with the
// format's own extension, with another extension of the same format (yml for
// yaml), with the other accepted extensions in their fixed order, then the
// bare name. Error "Config File %q Not Found in %q" when none exists.
Result<std::string> FindConfigFile(const FileSource& source);

// Finds, reads and parses the file in the configured format and makes it the
// file layer. Errors: not found as above, "Unsupported Config Type %q", the
// read error, "While parsing config: %s". On error the file layer is kept.
Error ReadInConfig(const FileSource& source);

}  // namespace service::config
