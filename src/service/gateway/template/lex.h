#pragma once
// The template lexer: splits a template text into text runs and the tokens of
// its actions ("{{" ... "}}"), with trim markers and comments handled here.
#include <string>
#include <string_view>
#include <vector>

namespace service::tmpl {

enum class Tok : uint8_t {
  Error,       // text is the message
  EOF_,
  Text,        // plain text outside actions
  LeftDelim,   // {{
  RightDelim,  // }}
  LeftParen,
  RightParen,
  Pipe,        // |
  Declare,     // :=
  Assign,      // =
  Comma,
  Char,        // other ASCII punctuation
  Space,
  Bool,
  CharConst,   // 'a'
  Number,
  String,      // "..."
  RawString,   // `...`
  Field,       // .Name
  Variable,    // $ or $name
  Dot,         // .
  Identifier,
  Comment,     // text is the whole comment
  // keywords
  Block, Break, Continue, Define, Else, End, If, Nil, Range, Template, With,
};

struct Token {
  Tok type;
  size_t pos;        // byte offset in the template text
  std::string_view text;
  int line;          // line of the token's start (1-based)
};

// Lexes the whole text. The last token is EOF_ or Error; the text of an Error
// token views the lexer's message, so the lexer must outlive the tokens.
class Lexer {
 public:
  explicit Lexer(std::string_view input);
  std::vector<Token> Run();
  // The same into `out` (emptied first), whose storage a caller may reuse.
  void Run(std::vector<Token>& out);

 private:
  void Emit(Tok t);
  void EmitText(size_t start, size_t end);
  bool Error(std::string msg);
  std::string message_;
  bool LexText();
  bool LexInsideAction();
  bool LexComment();
  bool AtRightDelim(bool& trim) const;
  char Peek(size_t off = 0) const { return pos_ + off < in_.size() ? in_[pos_ + off] : '\0'; }
  int LineAt(size_t p);  // p never decreases between calls

  std::string_view in_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int paren_depth_ = 0;
  bool inside_ = false;
  std::vector<Token> out_;
  size_t line_pos_ = 0;
  int line_ = 1;
};

}  // namespace service::tmpl
