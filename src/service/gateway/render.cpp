#include "service/gateway/gateway.h"

#include "service/gateway/template/funcs/sprig.h"
#include "service/gateway/template/template.h"
#include "service/gateway/template/value.h"

namespace service::gateway {

namespace {

// The function library given to every payload template.
const tmpl::FuncMap& PayloadFuncs() { return tmpl::funcs::SprigFuncs(); }

}  // namespace

// Both parse the template anew on every call and share nothing between calls.
Result<std::string> Gateway::Template(std::string_view templateName, std::string_view templateText,
                                      const model::RealTimeDataList& data) {
  return tmpl::RenderHtml(templateName, templateText, PayloadFuncs(),
                          tmpl::TValue::FromDataPoints(data));
}

Result<std::string> Gateway::TemplateRealData(std::string_view templateName,
                                              std::string_view templateText,
                                              const model::DataMessage& data) {
  return tmpl::RenderHtml(templateName, templateText, PayloadFuncs(),
                          tmpl::TValue::FromMessage(data));
}

}  // namespace service::gateway
