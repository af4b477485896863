#pragma once
// Reading a render case and writing its result, in the JSON Lines format the
// reference renderer uses.
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/gateway/template/value.h"

namespace tmpl_render {

struct Case {
  std::string id;
  std::string name;
  std::string kind;      // "batch" or "message"
  std::string text;      // the template
  service::tmpl::TValue dot;
  std::string error;     // "case: ..." or "data: ..." when the line cannot be used
};

Case ReadCase(std::string_view line);

// {"id":...,"output":...,"error":...}: "<", ">" and "&" as they are.
std::string ResultLine(std::string_view id, std::string_view output, std::string_view error);

}  // namespace tmpl_render
