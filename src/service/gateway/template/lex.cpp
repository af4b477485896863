/*
 * Splits a template into tokens by switching between two states: plain text, and the inside of a
 * "{{ }}" action. Run calls LexText or LexInsideAction, as `inside_` says, until one returns
 * false, which happens after the end token or an error token. `start_` marks where the current
 * token begins and `pos_` how far reading has got; Emit turns the span between them into a token
 * and moves `start_` up. Spaces inside actions become tokens too, while trim markers and the text
 * they trim are dropped.
 */
#include "service/gateway/template/lex.h"

#include <fmt/format.h>

#include "service/gateway/template/utf8.h"

namespace service::tmpl {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Tok Keyword(std::string_view w) {
  // `true` and `false` share one token kind, so a reader of the token needs its text to tell them
  // apart.
  static const std::pair<std::string_view, Tok> kWords[] = {
      {"block", Tok::Block}, {"break", Tok::Break}, {"continue", Tok::Continue},
      {"define", Tok::Define}, {"else", Tok::Else}, {"end", Tok::End},
      {"if", Tok::If}, {"nil", Tok::Nil}, {"range", Tok::Range},
      {"template", Tok::Template}, {"with", Tok::With}, {"true", Tok::Bool}, {"false", Tok::Bool},
  };
  for (const auto& [k, t] : kWords)
    if (k == w) return t;
  return Tok::Identifier;
}

// Go's %#U form of a rune: U+0023 '#'.
std::string RuneDesc(uint32_t r) {
  // Pads to at least four hex digits; a rune that cannot be printed gets the number alone.
  std::string s = fmt::format("U+{:04X}", r);
  if (utf8::IsPrint(r)) {
    s += " '";
    utf8::AppendRune(s, r);
    s += "'";
  }
  return s;
}

}  // namespace

Lexer::Lexer(std::string_view input) : in_(input) {}

// Counts newlines before `p`, resuming where the last call stopped, so the whole input is scanned
// only once. It cannot go back: positions must be asked for in rising order, or an earlier one
// gets the later line. A newline at `p` itself still belongs to the line it ends.
int Lexer::LineAt(size_t p) {
  for (; line_pos_ < p && line_pos_ < in_.size(); line_pos_++)
    if (in_[line_pos_] == '\n') line_++;
  return line_;
}

void Lexer::Emit(Tok t) {
  out_.push_back(Token{t, start_, in_.substr(start_, pos_ - start_), LineAt(start_)});
  start_ = pos_;
}

// Leaves `start_` and `pos_` alone; the caller moves them. Empty text gives no token, so
// "{{a}}{{b}}" has nothing between its two actions.
void Lexer::EmitText(size_t start, size_t end) {
  if (end > start) out_.push_back(Token{Tok::Text, start, in_.substr(start, end - start), LineAt(start)});
}

// Returns false so that callers can write `return Error(...)`, which also ends the loop in Run and
// makes the error the last token.
bool Lexer::Error(std::string msg) {
  message_ = std::move(msg);
  out_.push_back(Token{Tok::Error, start_, message_, LineAt(start_)});
  return false;
}

std::vector<Token> Lexer::Run() {
  std::vector<Token> out;
  Run(out);
  return out;
}

// Swaps the caller's vector in and back out, so a vector used again keeps its allocated memory.
void Lexer::Run(std::vector<Token>& out) {
  out.clear();
  out_.swap(out);
  // Actions are dense in payload templates: about one token per two bytes.
  out_.reserve(in_.size() / 2 + 8);
  while (inside_ ? LexInsideAction() : LexText()) {
  }
  out_.swap(out);
}

// Text up to the next "{{"; handles a left trim marker and comments.
bool Lexer::LexText() {
  size_t x = in_.find(kLeft, pos_);
  if (x == std::string_view::npos) {
    EmitText(start_, in_.size());
    pos_ = start_ = in_.size();
    out_.push_back(Token{Tok::EOF_, pos_, {}, LineAt(pos_)});
    return false;
  }
  size_t after = x + kLeft.size();
  // The dash counts as a trim marker only with a space character after it: "{{- 3}}" trims and
  // yields 3, while "{{-3}}" holds the number -3.
  bool trim = after + 1 < in_.size() + 1 && after < in_.size() && in_[after] == '-' && after + 1 < in_.size() &&
              IsSpace(in_[after + 1]);
  size_t text_end = x;
  if (trim)
    while (text_end > start_ && IsSpace(in_[text_end - 1])) text_end--;
  EmitText(start_, text_end);
  // Looks past the trim marker for a comment, with `start_` kept at the "{{". If there is none,
  // `pos_` goes back so that the delimiter token covers just "{{", and the marker is then skipped
  // without a token.
  pos_ = after + (trim ? 2 : 0);
  start_ = x;
  if (in_.substr(pos_, 2) == "/*") {
    return LexComment();
  }
  pos_ = after;
  Emit(Tok::LeftDelim);
  if (trim) pos_ += 2;
  start_ = pos_;
  inside_ = true;
  paren_depth_ = 0;
  return true;
}

bool Lexer::LexComment() {
  size_t end = in_.find("*/", pos_ + 2);
  if (end == std::string_view::npos) return Error("unclosed comment");
  pos_ = end + 2;
  bool trim = false;
  if (!AtRightDelim(trim)) return Error("comment ends before closing delimiter");
  Emit(Tok::Comment);
  pos_ += (trim ? 2 : 0) + kRight.size();
  if (trim)
    while (pos_ < in_.size() && IsSpace(in_[pos_])) pos_++;
  start_ = pos_;
  return true;
}

// At "}}" or " -}}" (any one space character before the dash).
bool Lexer::AtRightDelim(bool& trim) const {
  if (pos_ + 1 < in_.size() && IsSpace(in_[pos_]) && in_[pos_ + 1] == '-' &&
      in_.substr(pos_ + 2, kRight.size()) == kRight) {
    trim = true;
    return true;
  }
  trim = false;
  return in_.substr(pos_, kRight.size()) == kRight;
}

bool Lexer::LexInsideAction() {
  bool trim = false;
  if (AtRightDelim(trim)) {
    if (paren_depth_ > 0) return Error("unclosed left paren");
    // Steps over the space and dash first, so the token text is "}}" whether or not it trims.
    if (trim) {
      pos_ += 2;
      start_ = pos_;
    }
    pos_ += kRight.size();
    Emit(Tok::RightDelim);
    if (trim)
      while (pos_ < in_.size() && IsSpace(in_[pos_])) pos_++;
    start_ = pos_;
    inside_ = false;
    return true;
  }
  if (pos_ >= in_.size()) return Error("unclosed action");
  char c = in_[pos_];
  // Tells whether a name may end at `pos_`. End of input counts, so the name is still emitted and
  // the next call reports the unclosed action.
  auto at_terminator = [&]() {
    if (pos_ >= in_.size()) return true;
    char r = in_[pos_];
    if (IsSpace(r)) return true;
    switch (r) {
      case '.': case ',': case '|': case ':': case ')': case '(': return true;
    }
    return in_.substr(pos_, kRight.size()) == kRight;
  };
  auto bad_char = [&]() {
    uint32_t r;
    utf8::DecodeRune(in_.substr(pos_), r);
    return Error("bad character " + RuneDesc(r));
  };
  if (IsSpace(c)) {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) {
      // stop before the space of a " -}}"
      bool t;
      // In "x  -}}" the first space becomes a Space token and the second stays behind for the trim
      // marker, which needs it.
      if (AtRightDelim(t) && t) break;
      pos_++;
    }
    if (pos_ > start_) Emit(Tok::Space);
    return true;
  }
  switch (c) {
    case '=': pos_++; Emit(Tok::Assign); return true;
    case ':':
      if (Peek(1) != '=') {
        pos_++;
        return Error("expected :=");
      }
      pos_ += 2;
      Emit(Tok::Declare);
      return true;
    case '|': pos_++; Emit(Tok::Pipe); return true;
    case '(': pos_++; paren_depth_++; Emit(Tok::LeftParen); return true;
    case ')':
      pos_++;
      paren_depth_--;  // a stray one is the parser's to report
      Emit(Tok::RightParen);
      return true;
    case '"':
    case '\'': {
      pos_++;
      for (;;) {
        if (pos_ >= in_.size() || in_[pos_] == '\n')
          return Error(c == '"' ? "unterminated quoted string" : "unterminated character constant");
        char r = in_[pos_++];
        // A backslash takes the next byte with it, so `\"` does not close the string. Whether the
        // escape is valid is not checked here, but a newline is an error even after a backslash.
        if (r == '\\') {
          if (pos_ >= in_.size() || in_[pos_] == '\n')
            return Error(c == '"' ? "unterminated quoted string" : "unterminated character constant");
          pos_++;
        } else if (r == c) {
          break;
        }
      }
      Emit(c == '"' ? Tok::String : Tok::CharConst);
      return true;
    }
    case '`': {
      // Backslashes mean nothing here and newlines are allowed; the token keeps both backquotes.
      size_t end = in_.find('`', pos_ + 1);
      if (end == std::string_view::npos) return Error("unterminated raw quoted string");
      pos_ = end + 1;
      Emit(Tok::RawString);
      return true;
    }
    case '$':
    case '.': {
      // a number like .5; a lone "." at the very end lexes as a (bad) number too
      if (c == '.' && ((Peek(1) >= '0' && Peek(1) <= '9') || pos_ + 1 >= in_.size())) break;
      pos_++;
      if (at_terminator()) {
        Emit(c == '$' ? Tok::Variable : Tok::Dot);
        return true;
      }
      // A dot ends the name, so ".a.b" comes out as two Field tokens, ".a" and ".b".
      while (pos_ < in_.size() && (IsAsciiAlnum(in_[pos_]) || static_cast<unsigned char>(in_[pos_]) >= 0x80)) {
        if (IsAsciiAlnum(in_[pos_])) {
          pos_++;
          continue;
        }
        uint32_t r;
        size_t w = utf8::DecodeRune(in_.substr(pos_), r);
        if (r >= 0x80 && !utf8::IsPrint(r)) break;
        pos_ += w;
      }
      if (!at_terminator()) return bad_char();
      Emit(c == '$' ? Tok::Variable : Tok::Field);
      return true;
    }
    default: break;
  }
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    // Accept a permissive run; the parser validates the syntax.
    if (c == '+' || c == '-') pos_++;
    std::string_view digits = "0123456789_";
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      pos_ += 2;
      digits = "0123456789abcdefABCDEF_";
    } else if (Peek() == '0' && (Peek(1) == 'o' || Peek(1) == 'O')) {
      pos_ += 2;
      digits = "01234567_";
    } else if (Peek() == '0' && (Peek(1) == 'b' || Peek(1) == 'B')) {
      pos_ += 2;
      digits = "01_";
    }
    auto run = [&](std::string_view set) {
      while (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) pos_++;
    };
    run(digits);
    if (Peek() == '.') {
      pos_++;
      run(digits);
    }
    // The size of the digit set stands for the base: 11 characters is decimal and 23 is
    // hexadecimal. Adding a character to either set would silently turn off its exponent.
    if (digits.size() == 11 && (Peek() == 'e' || Peek() == 'E')) {
      pos_++;
      if (Peek() == '+' || Peek() == '-') pos_++;
      run("0123456789_");
    }
    if (digits.size() == 23 && (Peek() == 'p' || Peek() == 'P')) {
      pos_++;
      if (Peek() == '+' || Peek() == '-') pos_++;
      run("0123456789_");
    }
    if (Peek() == 'i') pos_++;
    // Takes in the first offending byte so the message shows it: "12ab" reports 12a. Other
    // characters just end the number, so "1+2" lexes as 1 and +2.
    if (pos_ < in_.size() && (IsAsciiAlnum(in_[pos_]) || static_cast<unsigned char>(in_[pos_]) >= 0x80)) {
      pos_++;
      return Error(fmt::format("bad number syntax: {}", utf8::Quote(in_.substr(start_, pos_ - start_))));
    }
    Emit(Tok::Number);
    return true;
  }
  if (IsAsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80) {
    uint32_t r;
    size_t w = utf8::DecodeRune(in_.substr(pos_), r);
    // Digits were handled above, so an ASCII byte here is a letter or underscore. Excluding
    // kRuneError keeps undecodable bytes out of names.
    bool letter = IsAsciiAlnum(c) || (r >= 0x80 && utf8::IsPrint(r) && r != utf8::kRuneError);
    if (letter) {
      while (pos_ < in_.size()) {
        if (static_cast<unsigned char>(in_[pos_]) < 0x80) {  // ASCII: no decoding needed
          if (!IsAsciiAlnum(in_[pos_])) break;
          pos_++;
          continue;
        }
        w = utf8::DecodeRune(in_.substr(pos_), r);
        if (r < 0x80 ? !IsAsciiAlnum(static_cast<char>(r)) : (!utf8::IsPrint(r) || r == utf8::kRuneError)) break;
        pos_ += w;
      }
      if (!at_terminator()) return bad_char();
      // Looked up only once the whole word is read, so "iffy" stays an identifier.
      Tok t = Keyword(in_.substr(start_, pos_ - start_));
      Emit(t);
      return true;
    }
    return Error("unrecognized character in action: " + RuneDesc(r));
  }
  // Other printable ASCII is passed on as a Char token rather than refused here; control
  // characters fall through to the error below.
  if (c > ' ' && c < 0x7F) {
    pos_++;
    Emit(c == ',' ? Tok::Comma : Tok::Char);
    return true;
  }
  uint32_t r;
  utf8::DecodeRune(in_.substr(pos_), r);
  return Error("unrecognized character in action: " + RuneDesc(r));
}

}  // namespace service::tmpl
