// libFuzzer entry: the request binding of the debug route. The first byte
// picks how the rest arrives: 0 a JSON body, 1 an XML body, 2 a form body,
// 3 a multipart body (boundary "XyZ"), 4 a query string. Binding errors are
// fine; crashes, hangs and sanitizer reports are not.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "srv/bind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<const char*, 4> kTypes = {
      "application/json", "application/xml", "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=XyZ"};
  if (size == 0) return 0;
  const unsigned kind = data[0] % 5;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  service::http::Request request;
  if (kind == 4) {
    request = service::http::Request::Make("POST", "/gatewayHttpclient/debug?" + rest);
  } else {
    service::http::Headers headers;
    headers.Set("Content-Type", kTypes[kind]);
    request = service::http::Request::Make("POST", "/gatewayHttpclient/debug", std::move(rest), headers);
  }
  model::Gateway g;
  auto err = srv::BindGateway(request, g);
  if (err) (void)err->Text();
  return 0;
}
