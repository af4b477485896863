#pragma once
// The functions the HTML escaper adds to printing pipelines, one per context.
#include <span>
#include <string>

#include "service/gateway/template/node.h"
#include "service/gateway/template/value.h"

namespace service::tmpl {

// Applies one escaping function to the value(s) a pipeline produced.
std::string ApplyEscaper(EscFn fn, std::span<const TValue> args);

// What an attribute's value holds, judged by the attribute's (lower case) name.
enum class ContentType : uint8_t { Plain, Css, Js, Srcset, Url };
ContentType AttrContentType(std::string_view name);

// A URL whose scheme, if any, is http, https or mailto.
bool IsSafeUrl(std::string_view s);

}  // namespace service::tmpl
