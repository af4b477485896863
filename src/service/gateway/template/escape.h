#pragma once
// The contextual escaper: reads the template as HTML before it runs, adds to
// every printing action the escaping functions of its context, drops HTML
// comments from the text and fails templates that cannot be escaped safely.
#include <string_view>

#include "service/base/error.h"
#include "service/gateway/template/parse.h"

namespace service::tmpl {

// Escapes template `name` of the set (and what it calls) in place.
Error EscapeTemplate(TreeSet& set, std::string_view name);

}  // namespace service::tmpl
