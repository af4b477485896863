// libFuzzer entry: any bytes as the platform's reply of gateway records. A
// list that decodes encodes record by record to text that decodes to the
// same encoding, and prints in the debug log's form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/gateway/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto gateways = model::DecodeGateways(text);
  if (!gateways) return 0;
  for (const auto& g : *gateways) {
    const std::string encoded = model::EncodeGateway(g);
    auto again = model::DecodeGateway(encoded);
    if (!again || model::EncodeGateway(*again) != encoded) __builtin_trap();
  }
  (void)model::FormatGo(*gateways);
  return 0;
}
