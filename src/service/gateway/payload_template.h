#pragma once
// A pipeline's payload template, parsed once for the pipeline's life instead
// of once per payload. Parsing is deterministic and executing never changes a
// parsed template, so every payload renders, or fails with the same error
// text, exactly as it would with a parse of its own.
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/gateway/template/template.h"
#include "service/model/data.h"

namespace service::gateway {

class PayloadTemplate {
 public:
  PayloadTemplate(std::string_view templateName, std::string_view templateText);

  // No template text: payloads are the records' JSON encoding.
  bool empty() const { return empty_; }
  Result<std::string> Render(const model::DataMessage& data) const;
  Result<std::string> Render(const model::RealTimeDataList& data) const;

 private:
  bool empty_;
  Result<tmpl::Template> parsed_;
};

}  // namespace service::gateway
