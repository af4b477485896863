#pragma once
// The generic function library of payload templates: 150 functions under
// their established names (strings, conversions, math, lists, dicts, dates,
// encodings, crypto, regular expressions, paths, semantic versions, ...).
// Give it to a template when parsing; its `slice` replaces the built-in one.
#include "service/gateway/template/func.h"

namespace service::tmpl::funcs {

// The library, built once; safe to share between threads (read only).
const FuncMap& SprigFuncs();

}  // namespace service::tmpl::funcs
