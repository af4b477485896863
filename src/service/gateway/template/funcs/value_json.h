#pragma once
// JSON text of template values, as toJson writes it: map keys in order,
// "<" ">" "&" escaped, records by their JSON member names, times in RFC 3339.
#include <string>

#include "service/base/error.h"
#include "service/gateway/template/value.h"

namespace service::tmpl::funcs {

// Fails for values JSON cannot hold (NaN and infinite numbers).
service::Result<std::string> ToJson(const TValue& v);
// Indented by two spaces per level, one member or element per line.
service::Result<std::string> ToPrettyJson(const TValue& v);

}  // namespace service::tmpl::funcs
