/*
 * Builds a Template from text and renders it with a dot value. ParseAndEscape has ParseTrees build
 * the trees and, in HTML mode, passes them to EscapeTemplate; Execute then runs the finished set.
 * RenderHtml and RenderText do both steps with a template that lives for one call.
 */
#include "service/gateway/template/template.h"

#include <fmt/format.h>

#include "service/gateway/template/escape.h"
#include "service/gateway/template/exec.h"
#include "service/gateway/template/parse.h"

namespace service::tmpl {

Result<Template> Template::Parse(std::string_view name, std::string_view text, const FuncMap& funcs, Mode mode) {
  try {
    return ParseAndEscape(name, text, funcs, mode);
  } catch (const std::exception& e) {
    // An allocation failure while parsing ends this parse only.
    return Error(fmt::format("template: {}: {}", name, e.what()));
  }
}

Result<Template> Template::ParseAndEscape(std::string_view name, std::string_view text, const FuncMap& funcs,
                                          Mode mode) {
  auto has_function = [&](std::string_view f) {
    if (funcs.find(f) != funcs.end()) return true;
    // A template may not call _eval_args_ as a builtin; the name parses only if funcs has it.
    return f != "_eval_args_" && Builtins().find(f) != Builtins().end();
  };
  Result<std::unique_ptr<TreeSet>> set = ParseTrees(name, text, has_function);
  if (!set.ok()) return set.error();
  Template t;
  t.name_ = std::string(name);
  t.funcs_ = &funcs;
  // Escaping works on the set before it is stored as const. A failure does not fail the parse; it
  // is kept for Execute to return.
  if (mode == Mode::Html) t.escape_error_ = EscapeTemplate(**set, name);
  t.set_ = std::move(*set);
  return t;
}

Result<std::string> Template::Execute(const TValue& dot) const {
  if (escape_error_) return escape_error_;
  return tmpl::Execute(*set_, name_, *funcs_, dot);
}

Result<std::string> RenderHtml(std::string_view name, std::string_view text, const FuncMap& funcs, const TValue& dot) {
  Result<Template> t = Template::Parse(name, text, funcs, Mode::Html);
  if (!t.ok()) return t.error();
  return t->Execute(dot);
}

Result<std::string> RenderText(std::string_view name, std::string_view text, const FuncMap& funcs, const TValue& dot) {
  Result<Template> t = Template::Parse(name, text, funcs, Mode::Text);
  if (!t.ok()) return t.error();
  return t->Execute(dot);
}

}  // namespace service::tmpl
