// libFuzzer entry: any bytes as a JSON document. A document that parses
// encodes to text that parses back to the same value; nesting past the limit
// is an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = service::json::Parse(text);
  if (!parsed) return 0;
  const std::string encoded = service::json::Encode(*parsed);
  auto again = service::json::Parse(encoded);
  if (!again || !(*again == *parsed) || service::json::Encode(*again) != encoded) __builtin_trap();
  (void)service::json::EncodeIndent(*parsed);
  return 0;
}
