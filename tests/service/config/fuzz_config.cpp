// libFuzzer entry: the first byte picks one of the configuration file
// formats, the rest is the file's text. Parsing fails or gives settings that
// are then read as every type; crashes, hangs and sanitizer reports are not
// fine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/config/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One name per parser: the other names of kFormats read the same way.
  static constexpr std::array<std::string_view, 7> kParsers = {"json", "toml", "yaml", "properties",
                                                                "hcl",  "dotenv", "ini"};
  if (size == 0) return 0;
  const std::string_view format = kParsers[data[0] % kParsers.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto settings = service::config::ParseFormat(format, text);
  if (!settings) return 0;
  for (const auto& [key, value] : *settings) {
    (void)value.AsString();
    (void)value.AsInt();
    (void)value.AsBool();
    (void)value.AsList();
  }
  return 0;
}
