/*
 * Turns the value of a template pipeline into text that fits the place where it is printed: HTML
 * text, attributes, URLs, srcset lists, JavaScript or CSS. ApplyEscaper picks the routine for the
 * given EscFn; most routes first flatten the arguments through Stringify, while JsValEscape keeps
 * a single value's type for ToJson. Escaping routines rewrite characters by a table or a switch,
 * whereas filters give up the whole value and return the failsafe word in its place. The lookup
 * tables are built on first use and kept in static storage.
 */
#include "service/gateway/template/escape_funcs.h"

#include <array>
#include <cstdio>

#include "service/gateway/template/exec.h"
#include "service/gateway/template/func.h"
#include "service/gateway/template/utf8.h"

namespace service::tmpl {
namespace {

// Takes the place of a value that a filter refuses, so the output shows that something was
// withheld. It is made of letters only and needs no escaping in any of the contexts here.
constexpr std::string_view kFailsafe = "ZgotmplZ";

// The text of the arguments: a single string as is, else the default text
// forms of the non-nil arguments (pointers followed), as fmt.Sprint joins them.
std::string Stringify(std::span<const TValue> args) {
  if (args.size() == 1 && args[0].kind() == Kind::String) return args[0].as_string();
  if (args.size() == 1 && args[0].kind() == Kind::Float) return FormatFloat(args[0].as_float());
  // An integer that has a StringerText is left to Sprint, since to_string would give the bare
  // number.
  if (args.size() == 1 && args[0].kind() == Kind::Int && !StringerText(args[0])) return std::to_string(args[0].as_int());
  std::vector<TValue> kept;
  for (const auto& a : args) {
    if (a.kind() == Kind::Nil || a.kind() == Kind::Invalid) continue;
    // Pointers to pointers are followed to the end. A nil pointer is kept as it is, because only
    // Nil and Invalid arguments are dropped.
    const TValue* v = &a;
    while (v->kind() == Kind::Pointer && !v->is_nil()) v = &v->pointee();
    kept.push_back(*v);
  }
  return Sprint(kept);
}

using Table = std::array<std::string_view, 128>;

// Builds a table indexed by ASCII byte, where an empty entry means that the byte is copied
// unchanged. The entries view string literals, so they stay valid when the table is returned by
// value. The nospace form adds whitespace, the equals sign and the backquote, which matter in
// attribute values written without quotes.
Table MakeHtmlTable(bool amp, bool nospace) {
  Table t{};
  t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}

// Replaces ASCII bytes through the table and copies longer UTF-8 sequences whole. With bad_runes
// set those sequences pass untouched, which is why the quick scan below need only look at ASCII;
// without it, some code points become numeric references and the scan is skipped.
std::string HtmlReplace(std::string_view s, const Table& table, bool bad_runes) {
  if (bad_runes) {
    // Most values need no escaping at all.
    bool clean = true;
    for (char ch : s) {
      auto u = static_cast<unsigned char>(ch);
      if (u < 0x80 && !table[u].empty()) {
        clean = false;
        break;
      }
    }
    if (clean) return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!table[c].empty()) out += table[c];
      else out += static_cast<char>(c);
      i++;
      continue;
    }
    uint32_t r;
    size_t w = utf8::DecodeRune(s.substr(i), r);
    // Covers the noncharacters U+FDD0 to U+FDEF and the block end U+FFF0 to U+FFFF, which includes
    // the replacement character. For example U+FDD0 is written as &#xfdd0; and fits easily in the
    // buffer.
    if (!bad_runes && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
      char buf[16];
      snprintf(buf, sizeof buf, "&#x%x;", r);
      out += buf;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

const Table& HtmlTable() {
  static const Table t = MakeHtmlTable(true, false);
  return t;
}
const Table& NospaceTable() {
  static const Table t = MakeHtmlTable(true, true);
  return t;
}

Table MakeJsTable(bool regexp) {
  Table t{};
  static const char* kHex = "0123456789abcdef";
  // The table holds views, not strings, so the generated control escapes need storage that
  // outlives this call; a local array would leave the returned table dangling.
  static std::array<std::string, 32> controls;
  for (int c = 0; c < 32; c++) {
    controls[c] = std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
    t[c] = controls[c];
  }
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['"'] = "\\u0022";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['\\'] = "\\\\";
  t['`'] = "\\u0060";
  if (regexp) {
    // Characters with a meaning in a regular expression are escaped too, so that the value matches
    // itself literally.
    t['$'] = "\\$";
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['?'] = "\\?";
    t['['] = "\\[";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
  }
  return t;
}

std::string JsReplace(std::string_view s, const Table& table) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!table[c].empty()) out += table[c];
      else out += static_cast<char>(c);
      i++;
      continue;
    }
    uint32_t r;
    size_t w = utf8::DecodeRune(s.substr(i), r);
    // U+2028 and U+2029 are line terminators in JavaScript although they are not ASCII, so the
    // table cannot catch them and they are handled here.
    if (r == 0x2028) out += "\\u2028";
    else if (r == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes every byte that may not stay. With norm set the input is taken as a whole URL,
// so reserved characters and existing escapes survive; otherwise it is one component and they are
// encoded. For example "a%2Fb c" becomes "a%2Fb%20c" with norm and "a%252Fb%20c" without.
std::string UrlProcess(std::string_view s, bool norm) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool keep = false;
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':': case ';': case '=':
      case '?': case '@': case '[': case ']': keep = norm; break;
      case '-': case '.': case '_': case '~': keep = true; break;
      // A percent sign stays only in front of two hex digits, which keeps a normalized URL from
      // being encoded twice. A stray one becomes %25.
      case '%': keep = norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]); break;
      default: keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    if (keep) {
      out += c;
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "%%%02x", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsHtmlSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Handles one comma-free piece of a srcset, the range from left to right: optional space, a URL,
// then a descriptor such as 2x. The URL must pass IsSafeUrl and the rest may hold only ASCII
// letters, digits and HTML space; otherwise the whole piece is replaced, while its neighbours are
// kept.
void SrcsetElement(std::string_view s, size_t left, size_t right, std::string& out) {
  size_t start = left;
  while (start < right && IsHtmlSpace(s[start])) start++;
  size_t end = right;
  for (size_t i = start; i < right; i++) {
    if (IsHtmlSpace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeUrl(url)) {
    bool meta_ok = true;
    for (size_t i = end; i < right; i++) {
      char c = s[i];
      if (!IsHtmlSpace(c) && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
        meta_ok = false;
        break;
      }
    }
    if (meta_ok) {
      out += s.substr(left, start - left);
      out += UrlProcess(url, true);
      out += s.substr(end, right - end);
      return;
    }
  }
  out += "#";
  out += kFailsafe;
}

bool IsJsIdentPart(uint32_t r) {
  return r == '$' || r == '_' || (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z');
}

// Writes the value as JSON to stand as a JavaScript expression. A single argument keeps its type,
// so a number stays a number, unless it has a StringerText; several arguments are joined into one
// string.
std::string JsValEscape(std::span<const TValue> args) {
  TValue a;
  if (args.size() == 1) {
    a = args[0];
    while (a.kind() == Kind::Pointer && !a.is_nil()) a = a.pointee();
    if (auto text = StringerText(a)) a = TValue::String(*text);
  } else {
    a = TValue::String(Stringify(args));
  }
  Result<std::string> j = ToJson(a);
  if (!j.ok()) {
    std::string e = j.error().text();
    // The error text goes inside a JavaScript comment, so each comment terminator in it is split
    // by a space; otherwise the text after it would run as code. The expression itself becomes
    // null.
    for (size_t p = e.find("*/"); p != std::string::npos; p = e.find("*/", p)) e.replace(p, 2, "* /");
    return " /* " + e + " */null ";
  }
  const std::string& b = *j;
  if (b.empty()) return " null ";
  uint32_t first, last;
  utf8::DecodeRune(b, first);
  utf8::DecodeLastRune(b, last);
  // A result that begins or ends like an identifier or number gets spaces around it, so it cannot
  // merge with a neighbouring word: 42 becomes " 42 ", while a quoted string is left tight.
  bool pad = IsJsIdentPart(first) || IsJsIdentPart(last);
  std::string out;
  if (pad) out += ' ';
  out += b;
  if (pad) out += ' ';
  return out;
}

std::string CssEscape(std::string_view s) {
  static const Table table = [] {
    Table t{};
    t[0] = "\\0";
    t['\t'] = "\\9";
    t['\n'] = "\\a";
    t['\f'] = "\\c";
    t['\r'] = "\\d";
    t['"'] = "\\22";
    t['&'] = "\\26";
    t['\''] = "\\27";
    t['('] = "\\28";
    t[')'] = "\\29";
    t['+'] = "\\2b";
    t['/'] = "\\2f";
    t[':'] = "\\3a";
    t[';'] = "\\3b";
    t['<'] = "\\3c";
    t['>'] = "\\3e";
    t['\\'] = "\\\\";
    t['{'] = "\\7b";
    t['}'] = "\\7d";
    return t;
  }();
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && !table[c].empty()) {
      out += table[c];
      // A CSS hex escape runs on over following hex digits and swallows one space, so a space must
      // close it in those cases: "<a" becomes "\3c a". At the end of the value the next character
      // is unknown, so the space is added there too. A doubled backslash is not a hex escape and
      // needs none.
      if (c != '\\' && (i + 1 == s.size() || IsHex(s[i + 1]) || IsHtmlSpace(s[i + 1]))) out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes CSS escapes (\hex... with one optional space, \c).
std::string DecodeCss(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A lone backslash at the very end is dropped.
    if (i + 1 >= s.size()) break;
    size_t j = i + 1;
    uint32_t r = 0;
    size_t n = 0;
    // At most six digits belong to one escape, so a seventh is ordinary text. For example "\41 b"
    // reads 0x41, skips the space and gives "Ab".
    while (j < s.size() && n < 6 && IsHex(s[j])) {
      char c = s[j];
      r = r * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      j++;
      n++;
    }
    if (n == 0) {
      out += s[i + 1];
      i++;
      continue;
    }
    utf8::AppendRune(out, r);
    if (j < s.size() && IsHtmlSpace(s[j])) {
      // A carriage return with its line feed counts as the single space that ends the escape.
      if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') j++;
      j++;
    }
    // The loop's own increment then moves on to j, the first byte not yet read.
    i = j - 1;
  }
  return out;
}

// Lets a CSS value through only if it cannot leave its place in the style. Escapes are decoded
// first, since a forbidden character could be spelled as one, and the decoded text is what is
// returned.
std::string CssValueFilter(std::string_view s) {
  std::string b = DecodeCss(s);
  std::string id;
  for (size_t i = 0; i < b.size(); i++) {
    char c = b[i];
    switch (c) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[': case '\\': case ']':
      case '`': case '{': case '}': case '<': case '>':
        return std::string(kFailsafe);
      case '-':
        if (i != 0 && b[i - 1] == '-') return std::string(kFailsafe);
        break;
      default: break;
    }
    // Collects the name characters in lower case and skips the rest, so "Ex pression" is still
    // found as expression below.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      id += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos)
    return std::string(kFailsafe);
  return b;
}

// Allows a value as an attribute name only if it is ASCII letters and digits and its content type
// is Plain. Lowering comes first because AttrContentType compares lower case names: "OnClick" is
// thus seen as script and refused, while "Title" comes back as "title".
std::string HtmlNameFilter(std::string s) {
  if (s.empty()) return std::string(kFailsafe);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (AttrContentType(s) != ContentType::Plain) return std::string(kFailsafe);
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::string(kFailsafe);
  return s;
}

}  // namespace

bool IsSafeUrl(std::string_view s) {
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view proto = s.substr(0, colon);
    // A slash before the first colon means that the colon belongs to a path, so "/a:b" has no
    // scheme and passes, while "javascript:x" is refused.
    if (proto.find('/') == std::string_view::npos) {
      return EqualFold(proto, "http") || EqualFold(proto, "https") || EqualFold(proto, "mailto");
    }
  }
  return true;
}

ContentType AttrContentType(std::string_view name) {
  // The prefix is removed so that the rest decides: data-href is judged as href. A namespace goes
  // the same way, so xlink:href is a URL as well.
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return ContentType::Url;
    name.remove_prefix(colon + 1);
  }
  static const std::string_view kUrlAttrs[] = {"action", "archive", "background", "cite", "classid", "codebase",
                                               "data", "formaction", "href", "icon", "longdesc", "manifest",
                                               "poster", "profile", "src", "usemap", "xmlns"};
  for (auto a : kUrlAttrs)
    if (name == a) return ContentType::Url;
  if (name == "style") return ContentType::Css;
  // Must come before the substring tests below, since srcset contains src and would otherwise
  // count as a single URL.
  if (name == "srcset") return ContentType::Srcset;
  if (name.starts_with("on")) return ContentType::Js;
  // A guess for custom names: anything that mentions src, uri or url is handled as a URL.
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos)
    return ContentType::Url;
  return ContentType::Plain;
}

std::string ApplyEscaper(EscFn fn, std::span<const TValue> args) {
  switch (fn) {
    case EscFn::Html: return HTMLEscapeString(BuiltinArgs(args));
    case EscFn::Urlquery: return QueryEscape(BuiltinArgs(args));
    case EscFn::HtmlEscaper:
    case EscFn::RcdataEscaper:
    case EscFn::AttrEscaper:
      // Avoids copying the string into a temporary before escaping; the result equals that of the
      // general path.
      if (args.size() == 1 && args[0].kind() == Kind::String) return HtmlReplace(args[0].as_string(), HtmlTable(), true);
      return HtmlReplace(Stringify(args), HtmlTable(), true);
    case EscFn::NospaceEscaper: return HtmlReplace(Stringify(args), NospaceTable(), false);
    case EscFn::HtmlNameFilter: return HtmlNameFilter(Stringify(args));
    case EscFn::CommentEscaper: return "";
    case EscFn::UrlFilter: {
      std::string s = Stringify(args);
      // Only the scheme is judged here; an accepted value is returned without any encoding, which
      // is the job of the normalizer or the HTML escapers.
      if (!IsSafeUrl(s)) return "#" + std::string(kFailsafe);
      return s;
    }
    case EscFn::UrlNormalizer: return UrlProcess(Stringify(args), true);
    case EscFn::UrlEscaper: return UrlProcess(Stringify(args), false);
    case EscFn::SrcsetEscaper: {
      std::string s = Stringify(args);
      std::string out;
      size_t written = 0;
      // Cuts at each comma, with written marking where the current piece starts. The call after
      // the loop takes the last piece, or the whole value if there is no comma.
      for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == ',') {
          SrcsetElement(s, written, i, out);
          out += ',';
          written = i + 1;
        }
      }
      SrcsetElement(s, written, s.size(), out);
      return out;
    }
    case EscFn::JsValEscaper: return JsValEscape(args);
    case EscFn::JsStrEscaper: {
      static const Table t = MakeJsTable(false);
      return JsReplace(Stringify(args), t);
    }
    case EscFn::JsRegexpEscaper: {
      static const Table t = MakeJsTable(true);
      std::string s = JsReplace(Stringify(args), t);
      // An empty pattern would leave two slashes in a row, which JavaScript reads as the start of
      // a comment, so an empty group is written instead.
      return s.empty() ? "(?:)" : s;
    }
    case EscFn::CssEscaper: return CssEscape(Stringify(args));
    case EscFn::CssValueFilter: return CssValueFilter(Stringify(args));
  }
  return "";
}

}  // namespace service::tmpl
