// HCL: "key = value" assignments, blocks "section { ... }" (labels nest:
// `section "name" { ... }`), object values "key = { ... }", lists [a, b],
// strings, numbers, true/false, and #, // and /* */ comments.
#include <cctype>
#include <charconv>
#include <optional>

#include "service/config/parse.h"
#include "service/config/text_util.h"

namespace service::config {
namespace {

// Recursive-descent parser that makes a single pass over the text. Run starts Items at the top
// level; Items reads keys and hands over to Value or, for a block, to itself, and the values land
// in out_ under their full dotted path. Because of that, repeated blocks with the same name merge,
// and a repeated key keeps its last value. All movement goes through Advance, which keeps line_
// and col_ right for the messages of Fail.
class HclParser {
 public:
  explicit HclParser(std::string_view s) : s_(s) {}

  Result<Settings> Run() {
    // '\0' as the closing character means that the end of the input, not a brace, ends the items.
    // out_ is moved away afterwards, so a parser is good for one Run.
    if (auto err = Items("", '\0')) return err;
    return std::move(out_);
  }

 private:
  Error Fail(const std::string& what) const {
    return Error("At " + std::to_string(line_) + ":" + std::to_string(col_) + ": " + what);
  }

  // Past the end it stays there: a backslash or a comment opener may be the
  // text's last character.
  void Advance() {
    if (pos_ >= s_.size()) return;
    if (s_[pos_] == '\n') ++line_, col_ = 1;
    else ++col_;
    ++pos_;
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        Advance();
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') Advance();
      } else if (c == '/' && Peek(1) == '*') {
        // Both opening characters are passed first, so that the opener's star cannot also count as
        // the start of the closing mark.
        Advance(), Advance();
        while (pos_ < s_.size() && !(s_[pos_] == '*' && Peek(1) == '/')) Advance();
        if (pos_ < s_.size()) Advance(), Advance();
      } else {
        return;
      }
    }
  }

  // '\0' stands for the end of the text, so callers can compare the next character without a
  // bounds check.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  static bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           (static_cast<unsigned char>(c) >= 0x80);
  }

  Result<std::string> String() {
    Advance();  // opening quote
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_];
      if (c == '\n') return Fail("newline in string");
      if (c == '\\') {
        Advance();
        // A backslash as the last character leaves nothing to escape; the check after the loop
        // then reports the unterminated string.
        if (pos_ >= s_.size()) break;
        char e = Peek();
        if (e == 'n') out += '\n';
        else if (e == 't') out += '\t';
        else if (e == 'r') out += '\r';
        else out += e;
        Advance();
        continue;
      }
      out += c;
      Advance();
    }
    if (pos_ >= s_.size()) return Fail("unterminated string");
    Advance();
    return out;
  }

  // A key: an identifier or a quoted string; nullopt when none is here.
  Result<std::optional<std::string>> Key() {
    if (Peek() == '"') {
      auto s = String();
      if (!s) return s.error();
      return std::optional<std::string>(std::move(*s));
    }
    size_t start = pos_;
    while (pos_ < s_.size() && IdentChar(s_[pos_])) Advance();
    if (pos_ == start) return std::optional<std::string>();
    return std::optional<std::string>(std::string(s_.substr(start, pos_ - start)));
  }

  // Items until the closing character ('}' or end of input for '\0').
  Error Items(const std::string& prefix, char close) {
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return close == '\0' ? Error() : Fail("expected '}'");
      if (Peek() == close) {
        Advance();
        return {};
      }
      // Commas are skipped wherever an item may start, so they are optional between items and a
      // trailing one is accepted.
      if (Peek() == ',') {
        Advance();
        continue;
      }
      std::string path = prefix;
      bool any = false;
      // Collects the key and its labels: service "http" { port = 80 } builds "service", then
      // "service.http", and the nested Items call stores 80 under "service.http.port".
      for (;;) {
        SkipSpace();
        auto key = Key();
        if (!key) return key.error();
        if (!*key) break;
        path = JoinKey(path, **key);
        any = true;
      }
      // Without a key, a lone '{' would otherwise open a block that has no name.
      if (!any) return Fail(std::string("unexpected '") + Peek() + "'");
      SkipSpace();
      if (Peek() == '{') {
        Advance();
        if (auto err = Items(path, '}')) return err;
      } else if (Peek() == '=' || Peek() == ':') {
        Advance();
        if (auto err = Value(path)) return err;
      } else {
        return Fail("expected '=' or '{' after key");
      }
    }
  }

  // Gives the value twice: typed in setting, and as text in the result. Value keeps the typed form
  // for a single value and the text for list items, so 0.50 in a list stays "0.50".
  Result<std::string> Scalar(Setting& setting) {
    SkipSpace();
    char c = Peek();
    if (c == '"') {
      auto s = String();
      if (!s) return s.error();
      setting = Setting::Text(*s);
      return *s;
    }
    // '+' is accepted within the word for exponents such as 1e+5.
    size_t start = pos_;
    while (pos_ < s_.size() && (IdentChar(s_[pos_]) || s_[pos_] == '+')) Advance();
    std::string_view word = s_.substr(start, pos_ - start);
    if (word.empty()) return Fail("expected a value");
    if (word == "true" || word == "false") {
      setting = Setting::Bool(word == "true");
    } else {
      int64_t i = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), i);
      // Either parse must use up the whole word: for 1e+5 the integer parse stops after the 1, and
      // the word becomes the float 100000. An integer too large for int64_t also falls through to
      // the float.
      if (ec == std::errc() && end == word.data() + word.size()) {
        setting = Setting::Int(i);
      } else {
        double d = 0;
        auto [dend, dec] = std::from_chars(word.data(), word.data() + word.size(), d);
        if (dec != std::errc() || dend != word.data() + word.size())
          return Fail("unquoted text is not a value");
        setting = Setting::Float(d);
      }
    }
    return std::string(word);
  }

  Error Value(const std::string& path) {
    SkipSpace();
    if (Peek() == '{') {
      Advance();
      return Items(path, '}');
    }
    if (Peek() == '[') {
      Advance();
      std::vector<std::string> items;
      for (;;) {
        SkipSpace();
        if (pos_ >= s_.size()) return Fail("expected ']'");
        if (Peek() == ']') {
          Advance();
          break;
        }
        if (Peek() == ',') {
          Advance();
          continue;
        }
        Setting ignored;
        auto item = Scalar(ignored);
        if (!item) return item.error();
        items.push_back(std::move(*item));
      }
      out_[path] = Setting::List(std::move(items));
      return {};
    }
    Setting setting;
    auto scalar = Scalar(setting);
    if (!scalar) return scalar.error();
    out_[path] = std::move(setting);
    return {};
  }

  // Only a view, so the text must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1, col_ = 1;
  Settings out_;
};

}  // namespace

Result<Settings> ParseHcl(std::string_view text) { return HclParser(text).Run(); }

}  // namespace service::config
