#include "service/gateway/gateway.h"

// The render operations hand over to the template engine
// (service/gateway/template) once it offers a render entry point; until then
// a template cannot be rendered and the pipeline logs the error per payload.

namespace service::gateway {

Result<std::string> Gateway::Template(std::string_view templateName, std::string_view,
                                      const model::RealTimeDataList&) {
  return Error(std::string("template: ") + std::string(templateName) +
               ": the template engine is not available");
}

Result<std::string> Gateway::TemplateRealData(std::string_view templateName, std::string_view,
                                              const model::DataMessage&) {
  return Error(std::string("template: ") + std::string(templateName) +
               ": the template engine is not available");
}

}  // namespace service::gateway
