/*
 * Renders payload text from templates in two ways: the static Gateway calls parse and execute in
 * one go, while PayloadTemplate parses in its constructor and executes on each Render. Both use
 * the same function library and wrap a message or a point list as a template value first.
 */
#include "service/gateway/gateway.h"
#include "service/gateway/payload_template.h"
#include "service/gateway/template/funcs/sprig.h"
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

// Parses even an empty text; a parse error is not raised here but kept in parsed_, and every later
// Render returns it.
PayloadTemplate::PayloadTemplate(std::string_view templateName, std::string_view templateText)
    : empty_(templateText.empty()),
      parsed_(tmpl::Template::Parse(templateName, templateText, PayloadFuncs())) {}

// Does not look at empty_, so a caller that wants plain JSON asks empty() first.
Result<std::string> PayloadTemplate::Render(const model::DataMessage& data) const {
  if (!parsed_) return parsed_.error();
  return parsed_->Execute(tmpl::TValue::FromMessage(data));
}

Result<std::string> PayloadTemplate::Render(const model::RealTimeDataList& data) const {
  if (!parsed_) return parsed_.error();
  return parsed_->Execute(tmpl::TValue::FromDataPoints(data));
}

}  // namespace service::gateway
