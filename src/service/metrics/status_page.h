#pragma once
// The status page: one self-contained HTML document (styles and script
// inline, no outside assets) that polls status.json, next to it, every 2 s.
// A query string the page was opened with (a "token", say) is passed on.
//
//   x.response().Send(200, "text/html; charset=utf-8", std::string(StatusPage()));
#include <string_view>

namespace service::metrics {

std::string_view StatusPage();

}  // namespace service::metrics
