// libFuzzer entry: any bytes as a template, parsed, escaped and executed in
// HTML and text mode over a data message, without and with the function
// library. Errors are fine; crashes, hangs and sanitizer reports are not.
// Functions whose cost grows with an argument (repeat 1e9, until 1e9, key
// generation) or that reach the network are left out of the library here.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/gateway/template/template.h"
#ifdef TMPL_FUZZ_WITH_FUNCS
#include "service/gateway/template/funcs/sprig.h"
#endif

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

const service::tmpl::FuncMap& Library() {
  static const service::tmpl::FuncMap funcs = [] {
    service::tmpl::FuncMap m;
#ifdef TMPL_FUZZ_WITH_FUNCS
    m = service::tmpl::funcs::SprigFuncs();
    for (const char* name : {"repeat", "until", "untilStep", "indent", "nindent", "wrap", "wrapWith", "randAlphaNum",
                             "randAlpha", "randAscii", "randNumeric", "genPrivateKey", "genCA", "genSelfSignedCert",
                             "genSignedCert", "buildCustomCert", "derivePassword", "getHostByName"})
      m.erase(name);
#endif
    return m;
  }();
  return funcs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const service::tmpl::FuncMap funcs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto html = service::tmpl::RenderHtml("fz", text, funcs, Dot());
  auto plain = service::tmpl::RenderText("fz", text, funcs, Dot());
  auto lib = service::tmpl::RenderHtml("fz", text, Library(), Dot());
  (void)html;
  (void)plain;
  (void)lib;
  return 0;
}
