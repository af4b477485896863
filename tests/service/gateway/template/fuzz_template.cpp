// libFuzzer entry: any bytes as a template, parsed, escaped and executed in
// HTML and text mode over a data message. Errors are fine; crashes, hangs
// and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/gateway/template/template.h"

namespace {

const service::tmpl::TValue& Dot() {
  static const service::tmpl::TValue dot = [] {
    service::model::DataMessage m;
    m.ModelID = "m1";
    m.Uid = "u1";
    m.Time = 1700000000123;
    m.Fields = std::make_shared<const service::ValueMap>(service::ValueMap{
        {"temp", 21.5}, {"s", "a\"b<c>&d"}, {"n", nullptr}, {"l", service::ValueList{1.0, "x"}}});
    return service::tmpl::TValue::FromMessage(m);
  }();
  return dot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const service::tmpl::FuncMap funcs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto html = service::tmpl::RenderHtml("fz", text, funcs, Dot());
  auto plain = service::tmpl::RenderText("fz", text, funcs, Dot());
  (void)html;
  (void)plain;
  return 0;
}
