/*
 * Parses an XML reply into a tree of elements with their text, and reads integers out of such
 * elements. One forward pass moves a single position through the body; open elements wait on a
 * stack, and each moves into its parent when its end tag arrives. Parsing stops as soon as the
 * root closes. Attributes, comments, processing instructions and directives are passed over, and
 * namespace prefixes are dropped. The first syntax error ends the parse and no partial tree is
 * returned.
 */
#include "service/api/v2/xml.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "service/base/utf8.h"
#include "service/json/decode.h"

namespace service::api::v2 {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c) {
  return !IsSpace(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'';
}

// The reader of one document. It keeps the open elements on a stack of its
// own, so no nesting costs native stack.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<XmlElement> Document() {
    std::vector<XmlElement> open;
    while (pos_ < s_.size()) {
      if (s_[pos_] != '<') {
        // Without a further "<", find gives npos and min turns that into the end of the body.
        const size_t end = std::min(s_.find('<', pos_), s_.size());
        // Text outside the root is skipped without decoding its entities.
        if (!open.empty()) {
          if (Error e = Decoded(s_.substr(pos_, end - pos_), open.back().text)) return e;
        }
        pos_ = end;
        continue;
      }
      if (Starts("<?")) {
        if (Error e = SkipPast("?>")) return e;
      } else if (Starts("<!--")) {
        // Comments and CDATA sections must be tested before the general "<!" branch, which would
        // otherwise take them for directives.
        if (Error e = SkipPast("-->")) return e;
      } else if (Starts("<![CDATA[")) {
        const size_t from = pos_ + 9;
        if (Error e = SkipPast("]]>")) return e;
        // SkipPast leaves pos_ behind "]]>", hence the 3: for "<![CDATA[a<b]]>" at position 0,
        // from is 9 and pos_ is 15, so 3 characters, "a<b", are appended. They are taken
        // literally, with no entity decoding.
        if (!open.empty()) open.back().text.append(s_.substr(from, pos_ - 3 - from));
      } else if (Starts("<!")) {
        if (Error e = SkipDirective()) return e;
      } else if (Starts("</")) {
        pos_ += 2;
        const std::string name = Name();
        SkipSpace();
        if (!Eat('>')) return Syntax("expected > after the end element's name");
        if (open.empty()) return Syntax(fmt::format("unexpected end element </{}>", name));
        if (name != open.back().name) {
          return Syntax(fmt::format("element <{}> closed by </{}>", open.back().name, name));
        }
        // Moved out before the pop destroys the stack entry; after the pop, back() is the parent.
        XmlElement done = std::move(open.back());
        open.pop_back();
        if (open.empty()) return Finish(std::move(done));
        open.back().children.push_back(std::move(done));
      } else {
        ++pos_;
        XmlElement element;
        element.name = Name();
        if (element.name.empty()) return Syntax("expected element name after <");
        bool empty_element = false;
        if (Error e = Attributes(empty_element)) return e;
        // The stack holds the ancestors only, so this element would be one level deeper than
        // open.size(). Self-closing elements count towards the limit too.
        if (open.size() >= static_cast<size_t>(json::kMaxDepth)) return Syntax("exceeded max depth");
        if (empty_element) {
          if (open.empty()) return Finish(std::move(element));
          open.back().children.push_back(std::move(element));
        } else {
          open.push_back(std::move(element));
        }
      }
    }
    // Reached whenever no root was completed, so an empty body or one with only comments fails
    // here as well.
    return Syntax("unexpected EOF");
  }

 private:
  // The root is the document: what follows it is not read.
  static Result<XmlElement> Finish(XmlElement root) { return root; }

  // A name without its namespace prefix.
  std::string Name() {
    // Returns an empty string when no name character stands at pos_, which callers use to detect a
    // missing name. Only the part up to the first colon is removed: "ns:item" gives "item".
    const size_t from = pos_;
    while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    std::string_view name = s_.substr(from, pos_ - from);
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return std::string(name);
  }

  // Starts right after the element's name and consumes through ">" or "/>"; only the latter sets
  // empty_element.
  Error Attributes(bool& empty_element) {
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Syntax("unexpected EOF");
      if (Eat('>')) return {};
      if (Starts("/>")) {
        pos_ += 2;
        empty_element = true;
        return {};
      }
      if (Name().empty()) return Syntax("expected attribute name in element");
      SkipSpace();
      if (!Eat('=')) return Syntax("attribute name without = in element");
      SkipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        return Syntax("unquoted or missing attribute value in element");
      }
      // Only the same kind of quote closes the value, so the other kind may appear inside it.
      const char quote = s_[pos_++];
      const size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return Syntax("unexpected EOF");
      // The value is decoded just to reject malformed entities, then dropped.
      std::string ignored;
      if (Error e = Decoded(s_.substr(pos_, end - pos_), ignored)) return e;
      pos_ = end + 1;
    }
  }

  // Appends text with its entities decoded.
  Error Decoded(std::string_view text, std::string& out) {
    // Each round copies the text before the next "&", then decodes one entity: "a&#x41;b" appends
    // "a", then code point 65 as "A", then "b". On an error, out keeps what was appended so far.
    for (size_t i = 0; i < text.size();) {
      const size_t amp = text.find('&', i);
      out.append(text.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
      if (amp == std::string_view::npos) break;
      const size_t semi = text.find(';', amp);
      const std::string_view entity =
          text.substr(amp + 1, semi == std::string_view::npos ? 0 : semi - amp - 1);
      if (semi == std::string_view::npos || entity.empty()) {
        return Syntax("invalid character entity & (no semicolon)");
      }
      if (entity == "lt") {
        out += '<';
      } else if (entity == "gt") {
        out += '>';
      } else if (entity == "amp") {
        out += '&';
      } else if (entity == "apos") {
        out += '\'';
      } else if (entity == "quot") {
        out += '"';
      } else if (entity[0] == '#') {
        const bool hex = entity.size() > 1 && entity[1] == 'x';
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        uint32_t cp = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // The end check rejects trailing characters, as in "&#12z;". Zero, surrogates and values
        // above 0x10FFFF are refused before AppendRune sees them.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return Syntax(fmt::format("invalid character entity &{};", entity));
        }
        utf8::AppendRune(out, cp);
      } else {
        return Syntax(fmt::format("invalid character entity &{};", entity));
      }
      i = semi + 1;
    }
    return {};
  }

  Error SkipPast(std::string_view end) {
    // On failure pos_ stays at the start of the construct, so the error names the line where it
    // was opened.
    const size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return Syntax("unexpected EOF");
    pos_ = at + end.size();
    return {};
  }

  // <!DOCTYPE ...> and the like, with an internal subset in brackets.
  Error SkipDirective() {
    // A ">" ends the directive only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b "c">]>
    // the first ">" is passed over because brackets is 1; "]" brings it back to 0 and the last ">"
    // ends it.
    int brackets = 0;
    char quote = 0;
    for (pos_ += 2; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return {};
      }
    }
    return Syntax("unexpected EOF");
  }

  bool Starts(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  Error Syntax(std::string_view what) const {
    // Lines are counted from the start of the body only when an error is built, so the normal path
    // keeps no line counter.
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
    return Error(fmt::format("XML syntax error on line {}: {}", line, what));
  }

  std::string_view s_;
  // The next unread byte. It must not pass s_.size(), because the substr call in Starts throws
  // beyond that.
  size_t pos_ = 0;
};

}  // namespace

// Looks at direct children only and keeps document order. The pointers refer into this element's
// own list, so they last only while the element lives and that list is unchanged.
std::vector<const XmlElement*> XmlElement::Children(std::string_view child_name) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children) {
    if (c.name == child_name) out.push_back(&c);
  }
  return out;
}

Result<XmlElement> ParseXml(std::string_view body) { return Reader(body).Document(); }

Result<int64_t> XmlInt(const XmlElement& element) {
  // An element with no text reads as 0, but one holding only white space fails below as invalid
  // syntax.
  if (element.text.empty()) return int64_t{0};
  std::string_view s = element.text;
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  std::string_view digits = s;
  // from_chars does not accept a leading "+", so it is removed here: "+42" parses as 42.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error(fmt::format("strconv.ParseInt: parsing {:?}: value out of range", s));
  }
  // The last condition catches "+-5", which would otherwise pass as -5 once its "+" was removed.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits[0] == '-' && s[0] == '+')) {
    return Error(fmt::format("strconv.ParseInt: parsing {:?}: invalid syntax", s));
  }
  return v;
}

}  // namespace service::api::v2
