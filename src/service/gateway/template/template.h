#pragma once
// The template engine's entry points: parse a template once, execute it with
// a dot value. HTML mode escapes printed values for their HTML context (as
// the payload templates need); text mode prints them as they are.
//
//   auto t = Template::Parse("gw", text, funcs);        // parse errors here
//   if (t) auto out = t->Execute(TValue::FromDataPoints(points));
//
// A Template is immutable after Parse and may be executed from any number of
// threads at once. It keeps a reference to `funcs`: the map must outlive it.
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/gateway/template/func.h"
#include "service/gateway/template/value.h"

namespace service::tmpl {

struct TreeSet;

enum class Mode { Html, Text };

class Template {
 public:
  static Result<Template> Parse(std::string_view name, std::string_view text, const FuncMap& funcs,
                                Mode mode = Mode::Html);
  // The output, or the escaping or execution error (no partial output).
  Result<std::string> Execute(const TValue& dot) const;
  const std::string& name() const { return name_; }

 private:
  Template() = default;
  static Result<Template> ParseAndEscape(std::string_view name, std::string_view text, const FuncMap& funcs,
                                         Mode mode);
  std::shared_ptr<const TreeSet> set_;
  const FuncMap* funcs_ = nullptr;
  std::string name_;
  Error escape_error_;  // an HTML template that cannot be escaped fails every execution
};

// Parse and execute in one step, as a payload render does.
Result<std::string> RenderHtml(std::string_view name, std::string_view text, const FuncMap& funcs, const TValue& dot);
Result<std::string> RenderText(std::string_view name, std::string_view text, const FuncMap& funcs, const TValue& dot);

}  // namespace service::tmpl
