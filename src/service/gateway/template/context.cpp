/*
 * Tracks which part of an HTML page a position in template text belongs to: markup, attribute
 * values, URLs, scripts, styles or comments. ContextAfterText takes a Context and some text and
 * returns the new Context with the number of bytes used; a caller continues with the rest from
 * there. It limits the text to the current element or attribute value and passes it through
 * Transition to the scanner for the state. Contexts are passed by value and carry what must
 * outlast one piece of text, such as the element, the delimiter and the URL part. A scanner that
 * cannot decide returns an error Context, and that state then absorbs the remaining text.
 */
#include "service/gateway/template/context.h"

#include <fmt/format.h>

#include <array>

#include "service/gateway/template/escape_funcs.h"
#include "service/gateway/template/utf8.h"

namespace service::tmpl {
namespace {

// Indexed by the numeric value of the enum, so the order in each of these tables must follow its
// enum's declaration. The names become part of what Mangle returns, not only of printed messages.
constexpr std::string_view kStateNames[] = {
    "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue", "stateHTMLCmt", "stateRCDATA",
    "stateAttr", "stateURL", "stateSrcset", "stateJS", "stateJSDqStr", "stateJSSqStr", "stateJSBqStr",
    "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt", "stateCSS", "stateCSSDqStr", "stateCSSSqStr",
    "stateCSSDqURL", "stateCSSSqURL", "stateCSSURL", "stateCSSBlockCmt", "stateCSSLineCmt", "stateError"};
constexpr std::string_view kDelimNames[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
constexpr std::string_view kUrlPartNames[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
constexpr std::string_view kJsCtxNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::string_view kAttrNames[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle", "attrURL", "attrSrcset"};
constexpr std::string_view kElementNames[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};

template <class E, size_t N>
std::string_view NameOf(E e, const std::string_view (&names)[N]) {
  // A value beyond the table gives "unknown" instead of reading past its end.
  auto i = static_cast<size_t>(e);
  return i < N ? names[i] : "unknown";
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool AsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiAlnum(char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9'); }

size_t EatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) i++;
  return i;
}

// Changes ASCII letters only, so the length stays the same and other bytes are untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Starts from a default Context, so whatever is not passed here (delimiter, URL part, script
// context, error) is reset. Scanners that must keep those fields modify their copy of c instead.
Context Ctx(State st, Element e = Element::None, AttrKind a = AttrKind::None) {
  Context c;
  c.state = st;
  c.element = e;
  c.attr = a;
  return c;
}

// Returns the end of the tag name starting at i and the element it denotes. An unchanged i means
// there is no name. Only a complete name selects a special element, so "script" matches in any
// case but "my-script" does not.
std::pair<size_t, Element> EatTagName(std::string_view s, size_t i) {
  if (i == s.size() || !AsciiAlpha(s[i])) return {i, Element::None};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (AsciiAlnum(x)) {
      j++;
      continue;
    }
    // A colon or hyphen belongs to the name only when a letter or digit follows: "x-y" is one
    // name, while "a->" stops after the "a".
    if ((x == ':' || x == '-') && j + 1 < s.size() && AsciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name = Lower(s.substr(i, j - i));
  Element e = Element::None;
  if (name == "script") e = Element::Script;
  else if (name == "style") e = Element::Style;
  else if (name == "textarea") e = Element::Textarea;
  else if (name == "title") e = Element::Title;
  return {j, e};
}

// The state in which an element's content starts once its opening tag is closed.
State ElementContentState(Element e) {
  switch (e) {
    case Element::None: return State::Text;
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
  }
  return State::Text;
}

// The state in which an attribute value starts. ScriptType is scanned as plain text;
// ContextAfterText looks at the value when it ends and decides what the script element contains.
State AttrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::None: return State::Attr;
    case AttrKind::Script: return State::JS;
    case AttrKind::ScriptType: return State::Attr;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
  }
  return State::Attr;
}

using Step = std::pair<Context, size_t>;

// The callers pass the full text length as n, so nothing is left to scan after an error. No node
// or line is known at this level, hence the null and 0.
Step Fail(std::string desc, size_t n) { return {ErrorContext(nullptr, 0, std::move(desc)), n}; }

// Looks for the next tag or comment. A "<" without a name after it is ordinary text and the search
// goes on: in "1 < 2 <b>" the first one is passed over, and the scan stops at offset 8, just after
// the "b", in State::Tag.
Step TText(Context c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") return {Ctx(State::HTMLCmt), i + 4};
    i++;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      i++;
    }
    auto [j, e] = EatTagName(s, i);
    if (j != i) {
      // A closing tag opens no content, so the element is dropped and the ">" after it leads back
      // to State::Text.
      if (end) e = Element::None;
      return {Ctx(State::Tag, e), j};
    }
    k = j;
  }
}

// An attribute name runs to white space, "=" or ">"; quotes and "<" are errors.
std::pair<size_t, std::string> EatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); j++) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>': return {j, {}};
      case '\'': case '"': case '<': {
        std::string_view whole = s;
        return {std::string::npos, fmt::format("{} in attribute name: {}", utf8::Quote(s.substr(j, 1)),
                                               utf8::Quote(utf8::TruncateRunes(whole, 32)))};
      }
      default: break;
    }
  }
  return {s.size(), {}};
}

Step TTag(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // The element stays in the Context along with its content state, because TSpecialTagEnd needs it
  // to know which closing tag to look for.
  if (s[i] == '>') return {Ctx(ElementContentState(c.element), c.element), i + 1};
  auto [j, err] = EatAttrName(s, i);
  if (!err.empty()) return Fail(err, s.size());
  // White space and ">" have been handled and quotes fail in EatAttrName, so an empty name here
  // means the text has a "=" where a name should start.
  if (i == j) {
    return Fail(fmt::format("expected space, attr name, or end of tag, but got {}", utf8::Quote(s.substr(i))), s.size());
  }
  std::string name = Lower(s.substr(i, j - i));
  AttrKind attr = AttrKind::None;
  // Checked before the general lookup, since the type attribute has a special role only on a
  // script element.
  if (c.element == Element::Script && name == "type") {
    attr = AttrKind::ScriptType;
  } else {
    switch (AttrContentType(name)) {
      case ContentType::Url: attr = AttrKind::URL; break;
      case ContentType::Css: attr = AttrKind::Style; break;
      case ContentType::Js: attr = AttrKind::Script; break;
      case ContentType::Srcset: attr = AttrKind::Srcset; break;
      case ContentType::Plain: break;
    }
  }
  // A name that runs to the end of the text may continue in what follows, so it stays in AttrName;
  // otherwise the character that ended it is left for TAfterName.
  Context out = Ctx(j == s.size() ? State::AttrName : State::AfterName, c.element, attr);
  return {out, j};
}

// Continues a name begun in earlier text, keeping the attribute kind already chosen. It can use 0
// bytes and still make progress, by moving to AfterName when the text starts with a separator.
Step TAttrName(Context c, std::string_view s) {
  auto [i, err] = EatAttrName(s, 0);
  if (!err.empty()) return Fail(err, s.size());
  if (i != s.size()) c.state = State::AfterName;
  return {c, i};
}

Step TAfterName(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    c.state = State::Tag;  // a valueless attribute or the end of the tag
    return {c, i};
  }
  c.state = State::BeforeValue;
  return {c, i + 1};
}

// Sets the delimiter, which makes ContextAfterText treat the following text as an attribute value.
// An opening quote is consumed, but the first character of an unquoted value is not: with "a=>"
// the ">" remains, ends the empty value and then closes the tag.
Step TBeforeValue(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim d = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    d = Delim::SingleQuote;
    i++;
  } else if (s[i] == '"') {
    d = Delim::DoubleQuote;
    i++;
  }
  // The state comes from the attribute kind that TTag stored in c.attr.
  c.state = AttrStartState(c.attr);
  c.delim = d;
  return {c, i};
}

Step THTMLCmt(Context c, std::string_view s) {
  size_t i = s.find("-->");
  // Past the comment everything starts over from a default Context.
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// The start of "</tag" followed by a separator, case-insensitively; npos if none.
size_t IndexTagEnd(std::string_view s, std::string_view tag) {
  // Offset of the current s within the original text, needed because s is shortened as the search
  // proceeds. For "</scripts></script>" and "script", the first match is followed by "s", so res
  // becomes 8; the next "</" lies 2 further on, and the result is 10.
  size_t res = 0;
  while (!s.empty()) {
    size_t i = s.find("</");
    if (i == std::string_view::npos) return std::string_view::npos;
    s.remove_prefix(i + 2);
    if (tag.size() <= s.size() && Lower(s.substr(0, tag.size())) == tag) {
      std::string_view rest = s.substr(tag.size());
      if (!rest.empty() && std::string_view("> \t\n\f/").find(rest[0]) != std::string_view::npos) return res + i;
      res += tag.size();
      s = rest;
      res += i + 2;
      continue;
    }
    res += i + 2;
  }
  return std::string_view::npos;
}

// Finds where a special element's content ends. The returned offset is that of the "</" itself,
// which is left unconsumed for TText to read as a closing tag. Without a special element, or
// without its closing tag, the whole text belongs to c.
Step TSpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::None) {
    std::string_view tag = c.element == Element::Script ? "script"
                           : c.element == Element::Style ? "style"
                           : c.element == Element::Textarea ? "textarea"
                                                            : "title";
    size_t i = IndexTagEnd(s, tag);
    if (i != std::string_view::npos) return {Context{}, i};
  }
  return {c, s.size()};
}

// Records how far into a URL the text has gone. The part only moves forward: "/a" sets PreQuery, a
// later "?b=" sets QueryOrFrag, and nothing after that sets it back. Leading white space alone
// leaves it at None.
Step TUrl(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url_part = UrlPart::QueryOrFrag;
  } else if (s.size() != EatWhiteSpace(s, 0) && c.url_part == UrlPart::None) {
    c.url_part = UrlPart::PreQuery;
  }
  return {c, s.size()};
}

bool IsJsIdentPart(char r) { return r == '$' || r == '_' || AsciiAlnum(r); }

// Decides what a "/" after s would mean: Regexp where an operand is expected, DivOp after a
// complete operand. If s holds nothing but white space, the answer from the preceding text still
// stands.
JsCtx NextJsCtx(std::string_view s, JsCtx preceding) {
  // trim trailing white space, U+2028 and U+2029 included
  for (;;) {
    if (!s.empty() && (IsWs(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    if (s.size() >= 3 && (s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9"))) {
      s.remove_suffix(3);
      continue;
    }
    break;
  }
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) start--;
      // An odd run ends in a binary or sign operator, so an operand follows; an even run is made
      // of ++ or --. Thus "x +" gives Regexp and "x++" gives DivOp.
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      // A dot after a digit ends a number such as "1.", which is an operand.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::Regexp;
    default: {
      // Takes the whole trailing word before comparing, so "return" gives Regexp but "myreturn" is
      // an ordinary name and gives DivOp. After ")" or "]" the word is empty, which also gives
      // DivOp.
      size_t j = n;
      while (j > 0 && IsJsIdentPart(s[j - 1])) j--;
      static const std::string_view kKeywords[] = {"break", "case", "continue", "delete", "do", "else", "finally",
                                                   "in", "instanceof", "return", "throw", "try", "typeof", "void"};
      std::string_view word = s.substr(j);
      for (auto k : kKeywords)
        if (word == k) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

// Moves to the next character that can start a string, comment, regular expression or division. In
// "a = b / c" the text before the slash ends in a name, so it is a division: 7 bytes are used and
// an operand is expected next.
Step TJs(Context c, std::string_view s) {
  size_t i = s.find_first_of("\"'`/");
  if (i == std::string_view::npos) {
    c.js_ctx = NextJsCtx(s, c.js_ctx);
    return {c, s.size()};
  }
  // Must be worked out from the text before s[i], because the "/" case below depends on it.
  c.js_ctx = NextJsCtx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    // The script context has no meaning inside a literal, so it goes back to Regexp, the value
    // that Mangle leaves out of names. Comments keep it instead, since the code after them
    // continues from the same point.
    case '"': c.state = State::JSDqStr; c.js_ctx = JsCtx::Regexp; break;
    case '\'': c.state = State::JSSqStr; c.js_ctx = JsCtx::Regexp; break;
    case '`': c.state = State::JSBqStr; c.js_ctx = JsCtx::Regexp; break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        i++;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        i++;
      } else if (c.js_ctx == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.js_ctx == JsCtx::DivOp) {
        c.js_ctx = JsCtx::Regexp;
      } else {
        return Fail(fmt::format("'/' could start a division or regexp: {}",
                                utf8::Quote(utf8::TruncateRunes(s.substr(i), 32))),
                    s.size());
      }
      break;
  }
  return {c, i + 1};
}

// Scans a string or regular expression literal up to its unescaped closing character. The set of
// special characters depends on the state, and the brackets are among them only for a regular
// expression.
Step TJsDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::JSSqStr) specials = "\\'";
  else if (c.state == State::JSBqStr) specials = "`\\";
  else if (c.state == State::JSRegexp) specials = "\\/[]";
  size_t k = 0;
  bool in_charset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        i++;
        // The escaped character would have to come from beyond this text, so its effect cannot be
        // known.
        if (i == s.size()) return Fail(fmt::format("unfinished escape sequence in JS string: {}", utf8::Quote(s)), s.size());
        break;
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      default:
        // Inside a character class a slash is literal. For "[/]/g", the slash at 1 is skipped, the
        // bracket at 2 ends the class, and the slash at 3 closes the literal with 4 bytes used.
        if (!in_charset) {
          c.state = State::JS;
          // A finished literal is an operand, so a slash after it means division.
          c.js_ctx = JsCtx::DivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  // in_charset lives only for this call, so a class left open at the end of the text could not be
  // resumed and is reported.
  if (in_charset) return Fail(fmt::format("unfinished JS regexp charset: {}", utf8::Quote(s)), s.size());
  return {c, s.size()};
}

Step TBlockCmt(Context c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  // Shared by both languages: the state on entry tells which one to return to.
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {c, i + 2};
}

Step TLineCmt(Context c, std::string_view s) {
  size_t i;
  State end;
  if (c.state == State::JSLineCmt) {
    i = s.find_first_of("\n\r");
    size_t u = s.find("\xE2\x80\xA8");
    size_t v = s.find("\xE2\x80\xA9");
    // npos is the largest size_t, so the minimum is the earliest terminator found, or npos if
    // there is none. Scripts also end a line at U+2028 and U+2029.
    i = std::min({i, u, v});
    end = State::JS;
  } else {
    i = s.find_first_of("\n\f\r");
    end = State::CSS;
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = end;
  // The line terminator is left unconsumed and is read next as part of the script or style.
  return {c, i};
}

// Tells whether b ends in kw as a word of its own. A preceding letter, digit, hyphen, underscore
// or non-ASCII byte makes it part of a longer identifier, so "a:url" matches "url" but "my-url"
// does not.
bool EndsWithCssKeyword(std::string_view b, std::string_view kw) {
  size_t i = b.size() - std::min(b.size(), kw.size());
  if (b.size() < kw.size()) return false;
  if (i != 0) {
    char r = b[i - 1];
    if (AsciiAlnum(r) || r == '-' || r == '_' || static_cast<unsigned char>(r) >= 0x80) return false;
  }
  return Lower(b.substr(i)) == kw;
}

// Looks for strings, comments and url(...). For "a{b:url('x" the parenthesis at 7 follows the
// keyword "url" and the quote at 8 is consumed, so the result is CSSSqURL with 9 bytes used. Other
// parentheses and lone slashes are passed over.
Step TCss(Context c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsWs(p.back())) p.remove_suffix(1);
        if (EndsWithCssKeyword(p, "url")) {
          size_t j = EatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            c.state = State::CSSDqURL;
            j++;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::CSSSqURL;
            j++;
          } else {
            c.state = State::CSSURL;
          }
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::CSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::CSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"': c.state = State::CSSDqStr; return {c, i + 1};
      case '\'': c.state = State::CSSSqStr; return {c, i + 1};
    }
    k = i + 1;
  }
}

// Scans a CSS string or URL. The URL part is tracked for plain strings as well as for the URL
// states, so both carry the same information about the text already seen.
Step TCssStr(Context c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::CSSDqStr:
    case State::CSSDqURL: end_and_esc = "\\\""; break;
    case State::CSSSqStr:
    case State::CSSSqURL: end_and_esc = "\\'"; break;
    // An unquoted URL ends at white space or ")". The explicit length covers the seven characters
    // of the set.
    default: end_and_esc = std::string_view("\\\t\n\f\r )", 7); break;
  }
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(end_and_esc, k);
    if (i == std::string_view::npos) {
      // No terminator in the rest, so the value goes on beyond this text and only its URL part is
      // brought up to date.
      auto [c2, n] = TUrl(c, s.substr(k));
      return {c2, k + n};
    }
    if (s[i] == '\\') {
      i++;
      if (i == s.size()) return Fail(fmt::format("unfinished escape sequence in CSS string: {}", utf8::Quote(s)), s.size());
    } else {
      c.state = State::CSS;
      return {c, i + 1};
    }
    // Rereading from the start does no harm, because TUrl never moves the URL part backwards.
    c = TUrl(c, s.substr(0, i + 1)).first;
    k = i + 1;
  }
}

// Runs one scanner step for the current state. It knows nothing of attribute delimiters:
// ContextAfterText has to cut the text at the end of the value first, which is why State::Attr can
// simply take it all.
Step Transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::Text: return TText(c, s);
    case State::Tag: return TTag(c, s);
    case State::AttrName: return TAttrName(c, s);
    case State::AfterName: return TAfterName(c, s);
    case State::BeforeValue: return TBeforeValue(c, s);
    case State::HTMLCmt: return THTMLCmt(c, s);
    case State::RCDATA: return TSpecialTagEnd(c, s);
    case State::Attr: return {c, s.size()};
    case State::URL:
    case State::Srcset: return TUrl(c, s);
    case State::JS: return TJs(c, s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSBqStr:
    case State::JSRegexp: return TJsDelimited(c, s);
    case State::JSBlockCmt:
    case State::CSSBlockCmt: return TBlockCmt(c, s);
    case State::JSLineCmt:
    case State::CSSLineCmt: return TLineCmt(c, s);
    case State::CSS: return TCss(c, s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL: return TCssStr(c, s);
    case State::Error: return {c, s.size()};
  }
  return {c, s.size()};
}

// Decodes the HTML character references in an attribute value.
std::string UnescapeHtml(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  // Names with the semicolon come first, so that "&amp;" is consumed whole; if "amp" were tried
  // first, the ";" would stay in the output.
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"},
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""},
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      size_t j = 1;
      bool hex = j < rest.size() && (rest[j] == 'x' || rest[j] == 'X');
      if (hex) j++;
      uint32_t v = 0;
      size_t digits = 0;
      while (j < rest.size()) {
        char c = rest[j];
        int d = (c >= '0' && c <= '9') ? c - '0' : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
        if (d < 0) break;
        // Once v has passed the last code point it stops growing, which prevents overflow for any
        // number of digits and still leaves it large enough to be replaced below.
        if (v < 0x110000) v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        j++;
        digits++;
      }
      if (digits > 0) {
        if (j < rest.size() && rest[j] == ';') j++;
        // Zero, surrogates and numbers beyond U+10FFFF are no usable characters and become U+FFFD.
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
        utf8::AppendRune(out, v);
        // j counts from after the "&", hence the extra 1: for "&#x41;" it ends at 5, and 6 bytes
        // are skipped for one "A".
        i += 1 + j;
        continue;
      }
    } else {
      bool matched = false;
      for (const auto& [name, text] : kNamed) {
        if (rest.starts_with(name)) {
          out += text;
          i += 1 + name.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    // Not a known reference, or "&#" without digits: the "&" stands for itself and scanning
    // resumes right after it.
    out += s[i++];
  }
  return out;
}

// Whether a script's type attribute names content to be scanned as script. Parameters, surrounding
// blanks and case are ignored, so " Text/JavaScript; charset=utf-8" matches.
bool IsJsType(std::string_view mime) {
  size_t semi = mime.find(';');
  if (semi != std::string_view::npos) mime = mime.substr(0, semi);
  while (!mime.empty() && IsWs(mime.front())) mime.remove_prefix(1);
  while (!mime.empty() && IsWs(mime.back())) mime.remove_suffix(1);
  std::string m = Lower(mime);
  static const std::string_view kTypes[] = {
      "application/ecmascript", "application/javascript", "application/json", "application/ld+json",
      "application/x-ecmascript", "application/x-javascript", "module", "text/ecmascript", "text/javascript",
      "text/javascript1.0", "text/javascript1.1", "text/javascript1.2", "text/javascript1.3", "text/javascript1.4",
      "text/javascript1.5", "text/jscript", "text/livescript", "text/x-ecmascript", "text/x-javascript"};
  for (auto t : kTypes)
    if (m == t) return true;
  return false;
}

}  // namespace

std::string Context::String() const {
  std::string e = "<nil>";
  if (err) e = err->description;
  // The doubled braces are fmt's escape for a literal brace.
  return fmt::format("{{{} {} {} {} {} {} {}}}", NameOf(state, kStateNames), NameOf(delim, kDelimNames),
                     NameOf(url_part, kUrlPartNames), NameOf(js_ctx, kJsCtxNames), NameOf(attr, kAttrNames),
                     NameOf(element, kElementNames), e);
}

// Gives a template name that differs by the context it is used in, leaving out fields at their
// defaults. In State::JS with DivOp inside a script element, "t" becomes
// "t$htmltemplate_stateJS_jsCtxDivOp_elementScript"; in State::Text it stays "t".
std::string Context::Mangle(std::string_view name) const {
  if (state == State::Text) return std::string(name);
  std::string s = std::string(name) + "$htmltemplate_" + std::string(NameOf(state, kStateNames));
  if (delim != Delim::None) s += "_" + std::string(NameOf(delim, kDelimNames));
  if (url_part != UrlPart::None) s += "_" + std::string(NameOf(url_part, kUrlPartNames));
  if (js_ctx != JsCtx::Regexp) s += "_" + std::string(NameOf(js_ctx, kJsCtxNames));
  if (attr != AttrKind::None) s += "_" + std::string(NameOf(attr, kAttrNames));
  if (element != Element::None) s += "_" + std::string(NameOf(element, kElementNames));
  return s;
}

Context ErrorContext(const Node* node, int line, std::string description) {
  Context c;
  c.state = State::Error;
  // A null node is allowed and recorded as having no position. The error is held by shared
  // pointer, so copies of the Context refer to the same one.
  c.err = std::make_shared<EscapeError>(EscapeError{node != nullptr, node ? node->pos : 0, line, std::move(description)});
  return c;
}

bool IsComment(State s) {
  return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::CSSBlockCmt ||
         s == State::CSSLineCmt;
}

// Settles a context that is waiting for input, as if the next thing to come were already starting:
// inside a tag that is an attribute name, and after "=" it is an unquoted value.
Context Nudge(Context c) {
  switch (c.state) {
    case State::Tag: c.state = State::AttrName; break;
    case State::BeforeValue:
      // Uses the attribute kind, so it must run before attr is cleared two lines down.
      c.state = AttrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrKind::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    default: break;
  }
  return c;
}

// Advances c over a leading part of s and returns the new context with the bytes used. That count
// may be short of s.size(), or even 0 when only the context changed, so callers repeat with the
// remaining text.
std::pair<Context, size_t> ContextAfterText(const Context& c, std::string_view s) {
  if (c.delim == Delim::None) {
    // The closing tag of a special element wins over script or style syntax. For x="</script> in a
    // script, the first step covers only the 3 bytes before "</" and enters a string; the next
    // call finds the tag at 0 and leaves the element.
    auto [c1, i] = TSpecialTagEnd(c, s);
    if (i == 0) return {c1, 0};  // at "</script" and the like: the element ends here
    return Transition(c, s.substr(0, i));
  }
  // Inside an attribute value.
  std::string_view ends = c.delim == Delim::DoubleQuote   ? std::string_view("\"")
                          : c.delim == Delim::SingleQuote ? std::string_view("'")
                                                          : std::string_view(" \t\n\f\r>");
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // These characters in an unquoted value usually mean a missing quote or space, so the value is
    // rejected instead of guessed at.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return Fail(fmt::format("{} in unquoted attr: {}", utf8::Quote(s.substr(j, 1)), utf8::Quote(s.substr(0, i))),
                  s.size());
    }
  }
  if (i == s.size()) {
    // The value goes on past this text: move over its decoded form.
    std::string u = UnescapeHtml(s);
    // The scanners must see the decoded text, in which "&quot;" really opens a script string. Its
    // length differs from that of s, so the loop consumes u completely and the function reports
    // all of s as used.
    Context cc = c;
    std::string_view rest = u;
    while (!rest.empty()) {
      auto [c1, n] = Transition(cc, rest);
      // Using 0 bytes is fine as long as the context changes; if neither moves, the loop would
      // never end.
      if (n == 0 && c1.Eq(cc)) break;  // no progress possible
      cc = c1;
      rest.remove_prefix(n);
    }
    return {cc, s.size()};
  }
  // The value ends within this text, so its inner state is dropped and scanning returns to the
  // tag. A script whose type is not a script type, such as "text/template", loses its element
  // here, and its content is then scanned as State::Text.
  Element element = c.element;
  if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
      !IsJsType(s.substr(0, i)))
    element = Element::None;
  // An unquoted value's terminator is left in place, because a ">" still has to close the tag in
  // TTag.
  if (c.delim != Delim::SpaceOrTagEnd) i++;  // the closing quote
  return {Ctx(State::Tag, element), i};
}

}  // namespace service::tmpl
