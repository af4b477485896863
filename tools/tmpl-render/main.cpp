// tmpl-render: reads render cases as JSON Lines on stdin and writes one
// result line per case, so its output can be compared with the reference
// renderer's line by line. Blank lines are skipped.
#include <iostream>
#include <string>

#include "case_io.h"
#include "service/gateway/template/template.h"
#ifdef TMPL_RENDER_WITH_FUNCS
#include "service/gateway/template/funcs/sprig.h"
#endif

namespace {
const service::tmpl::FuncMap& Library() {
#ifdef TMPL_RENDER_WITH_FUNCS
  return service::tmpl::funcs::SprigFuncs();
#else
  static const service::tmpl::FuncMap none;
  return none;
#endif
}
}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    tmpl_render::Case c = tmpl_render::ReadCase(line);
    if (!c.error.empty()) {
      std::cout << tmpl_render::ResultLine(c.id, "", c.error) << '\n';
      continue;
    }
    auto out = service::tmpl::RenderHtml(c.name, c.text, Library(), c.dot);
    if (out.ok()) {
      std::cout << tmpl_render::ResultLine(c.id, *out, "") << '\n';
    } else {
      std::cout << tmpl_render::ResultLine(c.id, "", out.error().text()) << '\n';
    }
  }
  return 0;
}
