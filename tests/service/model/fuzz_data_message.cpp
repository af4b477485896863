// libFuzzer entry: any bytes as a bus payload, decoded as a data message the
// way the receive handler does. A message that decodes encodes to a payload
// that decodes to the same encoding, and prints in its log form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/model/codec.h"
#include "service/model/go_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = service::model::DecodeDataMessage(text);
  if (!message) return 0;
  const std::string encoded = service::model::EncodeDataMessage(*message);
  auto again = service::model::DecodeDataMessage(encoded);
  if (!again || service::model::EncodeDataMessage(*again) != encoded) __builtin_trap();
  (void)service::model::FormatGo(*message);
  return 0;
}
