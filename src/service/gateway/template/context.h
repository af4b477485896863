#pragma once
// The HTML parsing context the escaper tracks through a template's text, and
// the transition functions that move it over literal text.
#include <memory>
#include <string>
#include <string_view>

#include "service/gateway/template/node.h"

namespace service::tmpl {

enum class State : uint8_t {
  Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL, Srcset,
  JS, JSDqStr, JSSqStr, JSBqStr, JSRegexp, JSBlockCmt, JSLineCmt,
  CSS, CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL, CSSURL, CSSBlockCmt, CSSLineCmt, Error,
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

// An escaping failure: where (a node's position, else a line) and what. The
// position is kept rather than the node: the node may be in a copy of a
// called template that is discarded before the error is reported.
struct EscapeError {
  bool has_pos = false;
  size_t pos = 0;
  int line = 0;
  std::string description;
};

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart url_part = UrlPart::None;
  JsCtx js_ctx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  std::shared_ptr<EscapeError> err;

  bool Eq(const Context& o) const {
    return state == o.state && delim == o.delim && url_part == o.url_part && js_ctx == o.js_ctx && attr == o.attr &&
           element == o.element && err == o.err;
  }
  // "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"
  std::string String() const;
  // The name of a template escaped for this context.
  std::string Mangle(std::string_view name) const;
};

Context ErrorContext(const Node* node, int line, std::string description);

bool IsComment(State s);

// Moves the context over literal text; returns the new context and how many
// bytes were consumed (the caller loops until all text is consumed).
std::pair<Context, size_t> ContextAfterText(const Context& c, std::string_view s);

// The context before an action: a context that may still change (e.g. after
// "<a " or "href=") is settled.
Context Nudge(Context c);

}  // namespace service::tmpl
