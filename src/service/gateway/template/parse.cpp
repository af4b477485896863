/*
 * Builds named node trees from template text by recursive descent over a token list that the lexer
 * fills before parsing starts. ParseTrees owns the strings and runs a Parser, whose ParseAll reads
 * the top level and leaves nested bodies to ItemList. Control passes from TextOrAction to Action,
 * then through Pipeline, Command, Operand and Term, which share one cursor into the tokens and the
 * names of the variables in scope. An error at any depth is thrown as ParseFailure and ends the
 * whole parse. Unquote decodes the literals, and ErrorLocation turns stored byte offsets back into
 * line and column.
 */
#include "service/gateway/template/parse.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/lex.h"
#include "service/gateway/template/utf8.h"

namespace service::tmpl {
namespace {

// Unwinds the recursive descent to ParseTrees, which turns it into an Error.
struct ParseFailure {
  // The complete message, with template name and line already put in by Errorf.
  std::string text;
};

// Works by enumerator order: a token kind declared at or after Block counts as a keyword, so the
// place of a new kind in Tok changes the messages.
bool IsKeyword(Tok t) { return t >= Tok::Block; }

// Go's form of a token in messages: "x", "0123456789"..., <end>, EOF.
std::string Describe(const Token& t) {
  if (t.type == Tok::EOF_) return "EOF";
  // An error token carries the lexer's message as its text, so it is not quoted.
  if (t.type == Tok::Error) return std::string(t.text);
  // Bool is left out here and ends up quoted like an ordinary word, while Dot is bracketed
  // although it is no keyword.
  if ((IsKeyword(t.type) && t.type != Tok::Bool && t.type != Tok::Nil) || t.type == Tok::Dot)
    return "<" + std::string(t.text) + ">";
  if (t.type == Tok::Nil) return "<nil>";
  // The limit counts runes, not bytes, so a multi-byte character is not cut in half. Ten runes are
  // quoted whole; with eleven the last is dropped and the dots follow the closing quote.
  if (utf8::RuneCount(t.text) > 10) return utf8::Quote(utf8::TruncateRunes(t.text, 10)) + "...";
  return utf8::Quote(t.text);
}

// Digits with optional underscores between them, in the given base.
bool ParseDigits(std::string_view s, int base, bool allow_underscore, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  // Starting as if an underscore had just been read rejects a leading one; the same flag rejects
  // "1__0" in the loop and "1_" after it.
  bool last_us = true;
  for (char c : s) {
    if (c == '_') {
      if (!allow_underscore || last_us) return false;
      last_us = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    // Letters up to z were mapped to 10..35 above, so this is what refuses "g" in hex or "8" in
    // octal.
    if (d >= base) return false;
    // Tests for overflow before it can happen. In base 10 with v = 1844674407370955161, a digit 5
    // gives exactly UINT64_MAX and passes, while a digit 6 lowers the limit to ...160 and fails.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    last_us = false;
  }
  if (last_us) return false;
  // Written only on success, so the caller's value survives a failed attempt.
  out = v;
  return true;
}

// strconv.ParseUint(s, 0, 64)
bool ParseUint0(std::string_view s, uint64_t& out) {
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    // The second attempt allows one underscore right after the prefix, as in "0x_1F", which
    // ParseDigits alone would refuse as a leading one.
    if (p == 'x' || p == 'X') return ParseDigits(s.substr(2), 16, true, out) || (s.size() > 2 && s[2] == '_' && ParseDigits(s.substr(3), 16, true, out));
    if (p == 'o' || p == 'O') return ParseDigits(s.substr(2), 8, true, out) || (s.size() > 2 && s[2] == '_' && ParseDigits(s.substr(3), 8, true, out));
    if (p == 'b' || p == 'B') return ParseDigits(s.substr(2), 2, true, out) || (s.size() > 2 && s[2] == '_' && ParseDigits(s.substr(3), 2, true, out));
    // A bare leading zero means octal: "017" and "0_17" both give 15. A lone "0" is too short for
    // this branch and is read as decimal.
    return ParseDigits(s.substr(1), 8, true, out) || (s[1] == '_' && ParseDigits(s.substr(2), 8, true, out));
  }
  return ParseDigits(s, 10, true, out);
}

// Takes the sign off and leaves base and digits to ParseUint0, which accepts no sign; "-0x10"
// gives -16.
bool ParseInt0(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUint0(s, u)) return false;
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed and
    // becomes INT64_MIN.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // Negates in unsigned arithmetic, where wrapping is defined; negating 2^63 as a signed value
    // would overflow.
    out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  if (clean.empty()) return false;
  // A leading-zero decimal float like 010.5 is fine; "Inf"/"NaN" cannot reach here.
  errno = 0;
  // strtod stops at the first character it cannot use, so end must reach the end of the text or
  // there was trailing junk.
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  // ERANGE is also reported for underflow; only a result that became infinite is refused, a tiny
  // one is kept.
  if (errno == ERANGE && std::isinf(out)) return false;
  // strtod accepts a hex float without exponent; Go requires the 'p' exponent.
  if (clean.find_first_of("xX") != std::string::npos && clean.find_first_of("pP") == std::string::npos) return false;
  return true;
}

// Serves one parse. The name and text are held as views and the function check and tree set as
// references, so all of them must outlive the parser; ParseTrees passes strings that live in the
// tree set.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const HasFunction& has_function, TreeSet& set)
      : lexer_(text), name_(name), has_function_(has_function), set_(set) {
    lexer_.Run(tokens_);
  }

  // The top level has its own loop because only here is define accepted and only here may the text
  // end without an {{end}}.
  void ParseAll() {
    auto root = std::make_unique<ListNode>(Peek().pos);
    vars_ = {"$"};
    while (Peek().type != Tok::EOF_) {
      if (Peek().type == Tok::LeftDelim) {
        // Looking for define consumes the delimiter and the token after it; for other actions the
        // cursor goes back so that TextOrAction sees the delimiter again.
        size_t save = i_;
        Next();
        if (NextNonSpace().type == Tok::Define) {
          ParseDefinition();
          continue;
        }
        i_ = save;
      }
      NodePtr n = TextOrAction();
      if (IsEndOrElse(n.get())) Errorf(fmt::format("unexpected {}", MarkerString(n.get())));
      root->nodes.push_back(std::move(n));
    }
    // The main tree is added after the definitions, so a define with the same name has already
    // been stored and the rules of Add decide between them.
    Add(std::string(name_), std::move(root));
  }

 private:
  // {{end}} and {{else}} come back from TextOrAction as markers.
  struct Marker : Node {
    bool is_else;
    int line;
    // Passes as a Text node, so only the dynamic_cast tells it apart. It must not enter a node
    // list: IsEmptyTree casts by type and would read it as a TextNode.
    Marker(size_t p, int l, bool e) : Node(NodeType::Text, p), is_else(e), line(l) {}
    std::string String() const override { return is_else ? "{{else}}" : "{{end}}"; }
    NodePtr Clone() const override { return std::make_unique<Marker>(pos, line, is_else); }
  };
  static bool IsEndOrElse(const Node* n) { return dynamic_cast<const Marker*>(n) != nullptr; }
  static bool IsElse(const Node* n) {
    auto m = dynamic_cast<const Marker*>(n);
    return m && m->is_else;
  }
  static std::string MarkerString(const Node* n) { return n->String(); }

  // Reports the line of the token last taken by Next, not of one that has only been peeked at.
  [[noreturn]] void Errorf(const std::string& msg) {
    int line = tokens_[std::min(last_, tokens_.size() - 1)].line;
    throw ParseFailure{fmt::format("template: {}:{}: {}", name_, line, msg)};
  }

  const Token& Peek() const { return tokens_[i_]; }
  // Records where the token was in last_, so a caller can give it back with i_ = last_. That
  // undoes one step only. Error tokens are thrown from here and not returned.
  const Token& Next() {
    last_ = i_;
    const Token& t = tokens_[i_];
    if (t.type == Tok::Error) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = fmt::format(" in action started at {}:{}", name_, action_line_);
        // Avoids saying "action" twice: a text ending in " action" is followed directly by "
        // started at NAME:3".
        if (t.text.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(std::string(t.text) + extra);
    }
    // The cursor stops on the last token, so reading on at the end returns that token again and
    // does not leave the list.
    if (i_ + 1 < tokens_.size()) i_++;
    return t;
  }
  // The skipped spaces also go through Next, so last_ finally points at the returned token and i_
  // = last_ does not bring the spaces back.
  const Token& NextNonSpace() {
    while (tokens_[i_].type == Tok::Space) Next();
    return Next();
  }
  // Unlike Peek this moves the cursor: the spaces before the returned token are gone for good
  // unless the caller saved i_.
  const Token& PeekNonSpace() {
    while (tokens_[i_].type == Tok::Space) Next();
    // Next throws for an error token, so callers do not have to handle that kind.
    if (tokens_[i_].type == Tok::Error) {
      Next();
    }
    return tokens_[i_];
  }
  const Token& Expect(Tok t, std::string_view context) {
    const Token& tok = NextNonSpace();
    if (tok.type != t) Unexpected(tok, context);
    return tok;
  }
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    Errorf(fmt::format("unexpected {} in {}", Describe(t), context));
  }

  // Stores a tree under its name. An empty tree gives way to a later one, an empty newcomer is
  // dropped in favour of a tree with content, and two trees with content are an error.
  void Add(std::string name, std::unique_ptr<ListNode> root) {
    auto it = set_.trees.find(name);
    if (it == set_.trees.end() || IsEmptyTree(it->second.root.get())) {
      set_.trees[name] = Tree{name, std::move(root)};
      return;
    }
    if (!IsEmptyTree(root.get())) Errorf(fmt::format("template: multiple definition of template {}", utf8::Quote(name)));
  }

  std::string TemplateName(const Token& t, std::string_view context) {
    if (t.type != Tok::String && t.type != Tok::RawString) Unexpected(t, context);
    std::string s;
    if (!Unquote(t.text, s)) Errorf("invalid syntax");
    return s;
  }

  // Entered with the define keyword consumed. The body sees only "$", so the outer variables are
  // set aside and put back; on a throw they stay lost, as the parse is over.
  void ParseDefinition() {
    const Token& name_tok = NextNonSpace();
    std::string name = TemplateName(name_tok, "define clause");
    Expect(Tok::RightDelim, "define clause");
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    auto [list, end] = ItemList();
    if (IsElse(end.get())) Errorf(fmt::format("unexpected {} in define clause", end->String()));
    vars_ = std::move(saved_vars);
    Add(name, std::move(list));
  }

  // Reads nodes up to an {{end}} or {{else}} and returns that marker beside the list, so that the
  // caller decides whether an else is allowed. Reaching the end of the text first is an error.
  std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
    DepthGuard guard(*this);
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != Tok::EOF_) {
      NodePtr n = TextOrAction();
      if (IsEndOrElse(n.get())) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::Text: return std::make_unique<TextNode>(t.pos, t.text);
      case Tok::LeftDelim: {
        // Actions nest through the bodies of blocks, so the outer line is restored once the inner
        // action has been read.
        int saved = action_line_;
        action_line_ = t.line;
        NodePtr n = Action();
        action_line_ = saved;
        return n;
      }
      // Becomes an empty text node, so a body holding only comments and white space still counts
      // as empty in IsEmptyTree.
      case Tok::Comment: return std::make_unique<TextNode>(t.pos, "");
      default: Unexpected(t, "input");
    }
  }

  NodePtr Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::Block: return BlockControl();
      case Tok::Break:
      case Tok::Continue: {
        const Token& r = NextNonSpace();
        std::string_view what = t.type == Tok::Break ? "{{break}}" : "{{continue}}";
        if (r.type != Tok::RightDelim) Unexpected(r, what);
        // The doubled braces are fmt escapes; the message reads "{{break}} outside {{range}}".
        if (range_depth_ == 0) Errorf(fmt::format("{} outside {{{{range}}}}", what));
        return std::make_unique<LoopControlNode>(t.type == Tok::Break ? NodeType::Break : NodeType::Continue, t.pos,
                                                 t.line);
      }
      case Tok::Else: {
        const Token& p = PeekNonSpace();
        // The if token is left unread; Control finds it there and parses the rest as a nested if.
        if (p.type == Tok::If) return std::make_unique<Marker>(p.pos, p.line, true);
        const Token& r = Expect(Tok::RightDelim, "else");
        return std::make_unique<Marker>(r.pos, r.line, true);
      }
      case Tok::End: {
        const Token& r = Expect(Tok::RightDelim, "end");
        return std::make_unique<Marker>(r.pos, r.line, false);
      }
      case Tok::If: return Control(NodeType::If, "if");
      case Tok::Range: return Control(NodeType::Range, "range");
      case Tok::With: return Control(NodeType::With, "with");
      case Tok::Template: {
        const Token& nt = NextNonSpace();
        std::string name = TemplateName(nt, "template clause");
        auto node = std::make_unique<TemplateNode>(nt.pos, nt.line, name);
        // The argument is optional; without one only the closing delimiter is consumed and no
        // pipeline is set on the node.
        if (PeekNonSpace().type != Tok::RightDelim) {
          node->pipe = Pipeline("template clause", Tok::RightDelim);
        } else {
          NextNonSpace();
        }
        return node;
      }
      default: break;
    }
    // not a keyword: back up to the token and parse a pipeline
    i_ = last_;
    const Token& first = Peek();
    size_t pos = first.pos;
    int line = first.line;
    auto pipe = Pipeline("command", Tok::RightDelim);
    return std::make_unique<ActionNode>(pos, line, std::move(pipe));
  }

  // A block both defines a template and calls it at this place: the body goes into the tree set,
  // and the returned node invokes it with the pipeline.
  NodePtr BlockControl() {
    const Token& nt = NextNonSpace();
    std::string name = TemplateName(nt, "block clause");
    // Parsed before the scope is swapped, so the argument may use outer variables that the body
    // cannot see.
    auto pipe = Pipeline("block clause", Tok::RightDelim);
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    int saved_depth = range_depth_;
    // The body becomes a separate template, so a break in it must not count as being inside the
    // range around the block.
    range_depth_ = 0;
    auto [list, end] = ItemList();
    if (IsElse(end.get())) Errorf(fmt::format("unexpected {} in block clause", end->String()));
    vars_ = std::move(saved_vars);
    range_depth_ = saved_depth;
    Add(name, std::move(list));
    auto node = std::make_unique<TemplateNode>(nt.pos, nt.line, name);
    node->pipe = std::move(pipe);
    return node;
  }

  NodePtr Control(NodeType type, std::string_view context) {
    // Variables declared in the pipeline or in either branch are cut off again at the end by
    // shrinking to this size.
    size_t nvars = vars_.size();
    auto pipe = Pipeline(context, Tok::RightDelim);
    auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    // Raised for the main list only: a break in the else branch of a range needs another range
    // around it.
    if (type == NodeType::Range) range_depth_++;
    auto [list, next] = ItemList();
    if (type == NodeType::Range) range_depth_--;
    node->list = std::move(list);
    if (IsElse(next.get())) {
      if (type == NodeType::If && Peek().type == Tok::If) {
        Next();
        // Each "else if" nests one level deeper (the chain is a tree of ifs).
        DepthGuard guard(*this);
        node->else_list = std::make_unique<ListNode>(next->pos);
        // The nested if reads up to and including the {{end}} that the whole chain shares, so no
        // further one is expected here.
        node->else_list->nodes.push_back(Control(NodeType::If, "if"));
      } else {
        auto [else_list, end] = ItemList();
        // Refuses a second {{else}}, at which ItemList would also stop.
        if (!IsEndOrElse(end.get()) || IsElse(end.get())) Errorf(fmt::format("expected end; found {}", end->String()));
        node->else_list = std::move(else_list);
      }
    }
    node->pipe = std::move(pipe);
    vars_.resize(nvars);
    return node;
  }

  // Nesting (parentheses, blocks) is limited so a hostile text cannot exhaust the stack.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      // A destructor does not run for a constructor that throws, so depth_ stays raised; the
      // parser is discarded with the exception.
      if (++p.depth_ > kMaxDepth) p.Errorf("max nesting depth exceeded");
    }
    ~DepthGuard() { p.depth_--; }
  };
  static constexpr int kMaxDepth = kMaxParseDepth;

  // Reads optional declarations, then commands, up to and including the end token. The context is
  // more than message text: "range" is compared below to permit a second variable.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
    DepthGuard guard(*this);
    const Token& first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
    // declarations
    for (;;) {
      const Token& v = PeekNonSpace();
      if (v.type != Tok::Variable) break;
      // Whether a variable is declared or used depends on the token after it, so its position is
      // kept for going back.
      size_t at_var = i_;
      Next();
      size_t after_var = i_;
      const Token& next = PeekNonSpace();
      if (next.type == Tok::Assign || next.type == Tok::Declare) {
        pipe->is_assign = next.type == Tok::Assign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{std::string(v.text)}));
        // Entered before the value is parsed, so the commands of this same pipeline already pass
        // the check in Term.
        vars_.emplace_back(v.text);
        break;
      }
      if (next.type == Tok::Comma) {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{std::string(v.text)}));
        vars_.emplace_back(v.text);
        // For "$i, $e := ." the first variable meets a comma with one declaration and loops; the
        // second meets the declare token. A comma after the second falls through to the error
        // below, as does a first comma outside range.
        if (context == "range" && pipe->decl.size() < 2) {
          Tok pt = PeekNonSpace().type;
          if (pt == Tok::Variable || pt == Tok::RightDelim || pt == Tok::RightParen) continue;
          Errorf("range can only initialize variables");
        }
        Errorf(fmt::format("too many declarations in {}", context));
      }
      (void)after_var;
      // Goes back to the variable itself, because the peek also consumed the space that Command
      // needs to separate operands.
      i_ = at_var;
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool: case Tok::CharConst: case Tok::Dot: case Tok::Field: case Tok::Identifier:
        case Tok::Number: case Tok::Nil: case Tok::RawString: case Tok::String: case Tok::Variable:
        case Tok::LeftParen:
          // Gives the token back so that Command reads its first operand from the start.
          i_ = last_;
          pipe->cmds.push_back(Command());
          break;
        default: Unexpected(t, context);
      }
    }
  }

  // The first command may be a plain constant, but a later one receives a piped value and cannot
  // be: "1 | 2" fails naming stage 2, since stages are counted from 1.
  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Errorf(fmt::format("missing value for {}", context));
    for (size_t i = 1; i < pipe.cmds.size(); i++) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
          Errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default: break;
      }
    }
  }

  // Collects operands separated by spaces. A pipe sign is consumed, while a closing delimiter or
  // parenthesis is put back for Pipeline to match against its end token.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      NodePtr operand = Operand();
      if (operand) cmd->args.push_back(std::move(operand));
      // Plain Next is needed here to see the space; two operands without one between them, as in
      // "a""b", are an error.
      const Token& t = Next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        i_ = last_;
      } else if (t.type != Tok::Pipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // Attaches fields that follow a term without a space: "$x.A.B" becomes one variable node with
  // $x, A and B. A function name or parenthesized pipeline is wrapped in a ChainNode, and
  // constants take no fields.
  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    if (Peek().type == Tok::Field) {
      // The combined node is placed at the first trailing field, not at the start of the term.
      size_t chain_pos = Peek().pos;
      std::vector<std::string> fields;
      while (Peek().type == Tok::Field) fields.emplace_back(Next().text.substr(1));
      switch (node->type) {
        case NodeType::Field: {
          auto* f = static_cast<FieldNode*>(node.get());
          std::vector<std::string> all = f->ident;
          all.insert(all.end(), fields.begin(), fields.end());
          return std::make_unique<FieldNode>(chain_pos, std::move(all));
        }
        case NodeType::Variable: {
          auto* v = static_cast<VariableNode*>(node.get());
          std::vector<std::string> all = v->ident;
          all.insert(all.end(), fields.begin(), fields.end());
          return std::make_unique<VariableNode>(chain_pos, std::move(all));
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
          Errorf(fmt::format("unexpected . after term {}", utf8::Quote(node->String())));
        default: {
          auto chain = std::make_unique<ChainNode>(chain_pos, std::move(node));
          chain->field = std::move(fields);
          return chain;
        }
      }
    }
    return node;
  }

  // Returns null, with the token put back, when the token cannot start an operand; Command then
  // judges that token itself.
  NodePtr Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::Identifier:
        // Unknown functions fail while parsing, before a template is ever executed.
        if (!has_function_(t.text)) Errorf(fmt::format("function {} not defined", utf8::Quote(t.text)));
        return std::make_unique<IdentifierNode>(t.pos, std::string(t.text));
      case Tok::Dot: return std::make_unique<DotNode>(t.pos);
      case Tok::Nil: return std::make_unique<NilNode>(t.pos);
      case Tok::Variable: {
        std::string name(t.text);
        for (const auto& v : vars_)
          if (v == name) return std::make_unique<VariableNode>(t.pos, std::vector<std::string>{name});
        Errorf(fmt::format("undefined variable {}", utf8::Quote(name)));
      }
      case Tok::Field: return std::make_unique<FieldNode>(t.pos, std::vector<std::string>{std::string(t.text.substr(1))});
      case Tok::Bool: return std::make_unique<BoolNode>(t.pos, t.text == "true");
      case Tok::CharConst:
      case Tok::Number: return Number(t);
      case Tok::LeftParen: return Pipeline("parenthesized pipeline", Tok::RightParen);
      case Tok::String:
      case Tok::RawString: {
        std::string s;
        if (!Unquote(t.text, s)) Errorf("invalid syntax");
        return std::make_unique<StringNode>(t.pos, std::string(t.text), std::move(s));
      }
      default: i_ = last_; return nullptr;
    }
  }

  // Fills in each of the int, unsigned and float forms that the literal can take; "1e3" is
  // available as all three, "1.5" as float only.
  NodePtr Number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, std::string(t.text));
    if (t.type == Tok::CharConst) {
      std::string s;
      uint32_t r = 0;
      if (!Unquote(t.text, s)) Errorf(fmt::format("malformed character constant: {}", t.text));
      size_t w = utf8::DecodeRune(s, r);
      if (w != s.size() && !(s.size() == 1)) Errorf(fmt::format("malformed character constant: {}", t.text));
      // A single byte is taken as it is, since '\xff' unquotes to a byte that is not UTF-8 by
      // itself and must give 255.
      if (s.size() == 1) r = static_cast<unsigned char>(s[0]);
      n->is_char = true;
      n->is_int = n->is_uint = n->is_float = true;
      n->i = r;
      n->u = r;
      n->f = r;
      return n;
    }
    std::string_view text = t.text;
    if (!text.empty() && text.back() == 'i') {
      Errorf(fmt::format("illegal number syntax: {}", utf8::Quote(text)));
    }
    uint64_t u;
    if (ParseUint0(text, u)) {
      n->is_uint = true;
      n->u = u;
    }
    int64_t i;
    if (ParseInt0(text, i)) {
      n->is_int = true;
      n->i = i;
      // "-0" fails the unsigned parse because of its sign, yet zero is a valid unsigned value.
      if (i == 0) {
        n->is_uint = true;
        n->u = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->f = static_cast<double>(n->i);
    } else if (n->is_uint) {
      n->is_float = true;
      n->f = static_cast<double>(n->u);
    } else {
      double f;
      if (ParseFloat(text, f)) {
        // Digits without a point or exponent that fitted neither integer type, such as
        // 99999999999999999999, are refused and not silently rounded to a float.
        if (text.find_first_of(".eEpP") == std::string_view::npos)
          Errorf(fmt::format("integer overflow: {}", utf8::Quote(text)));
        n->is_float = true;
        n->f = f;
        // The range test must come first, as casting a double outside int64 is undefined. The
        // upper bound is 2^63 and excluded; the cast back then rejects fractions.
        if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 && static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->i = static_cast<int64_t>(f);
        }
        if (f >= 0 && f < 1.8446744073709552e19 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->u = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) Errorf(fmt::format("illegal number syntax: {}", utf8::Quote(text)));
    return n;
  }

  // A token list whose storage stays with the thread for its next parse:
  // payload templates are parsed over and over, and a fresh list of this
  // size costs the allocator more than the lexing itself.
  class TokenList {
   public:
    // Swapping leaves the spare empty, so a second parser alive on this thread starts with a list
    // of its own. Old tokens come along with the capacity; the parser relies on the lexer's Run to
    // start afresh.
    TokenList() {
      auto& spare = Spare();
      if (spare) tokens_.swap(*spare);
    }
    ~TokenList() {
      auto& spare = Spare();
      // Keeps the larger of the two buffers, provided it is within kKeep; the other is freed with
      // this object.
      if (tokens_.capacity() <= kKeep && (!spare || spare->capacity() < tokens_.capacity())) {
        if (!spare) spare = std::make_unique<std::vector<Token>>();
        spare->swap(tokens_);
      }
    }
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;
    operator std::vector<Token>&() { return tokens_; }
    const Token& operator[](size_t i) const { return tokens_[i]; }
    size_t size() const { return tokens_.size(); }

   private:
    static constexpr size_t kKeep = 4096;  // tokens; a larger list is freed
    static std::unique_ptr<std::vector<Token>>& Spare() {
      // One spare for each thread, so no lock is needed.
      thread_local std::unique_ptr<std::vector<Token>> spare;
      return spare;
    }
    std::vector<Token> tokens_;
  };

  Lexer lexer_;
  TokenList tokens_;
  // Index of the next token to read.
  size_t i_ = 0;
  // Index of the token Next returned last, used for backing up and for error lines.
  size_t last_ = 0;
  std::string_view name_;
  const HasFunction& has_function_;
  TreeSet& set_;
  // Names in scope, each with its dollar sign, innermost last.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  // Line of the innermost open action, 0 outside actions.
  int action_line_ = 0;
  int depth_ = 0;
};

}  // namespace

bool IsEmptyTree(const ListNode* root) {
  if (!root) return true;
  for (const auto& n : root->nodes) {
    // An action counts as content whatever it prints. The check also makes the cast below valid.
    if (n->type != NodeType::Text) return false;
    for (char c : static_cast<const TextNode*>(n.get())->text)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

Result<std::unique_ptr<TreeSet>> ParseTrees(std::string_view name, std::string_view text, const HasFunction& has_function) {
  auto set = std::make_unique<TreeSet>();
  // The strings are copied into the set before parsing and the parser reads the copies, so node
  // offsets refer to text that the result owns.
  set->parse_name = std::string(name);
  set->text = std::string(text);
  try {
    Parser p(set->parse_name, set->text, has_function, *set);
    p.ParseAll();
  } catch (const ParseFailure& f) {
    return Error(f.text);
  }
  return set;
}

std::string ErrorLocation(const TreeSet& set, const Node& n) { return ErrorLocation(set, n.pos); }

std::string ErrorLocation(const TreeSet& set, size_t at) {
  // An offset beyond the text is reported as its end.
  size_t pos = std::min(at, set.text.size());
  std::string_view before(set.text.data(), pos);
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  int line = 1;
  for (char c : before)
    if (c == '\n') line++;
  return fmt::format("{}:{}:{}", set.parse_name, line, col);
}

// On failure out may hold the part decoded so far, so callers must not use it.
bool Unquote(std::string_view q, std::string& out) {
  out.clear();
  // A lone quote would otherwise match itself as both opening and closing.
  if (q.size() < 2) return false;
  char quote = q.front();
  if (q.back() != quote) return false;
  std::string_view body = q.substr(1, q.size() - 2);
  // Raw strings know no escapes; carriage returns are dropped from them.
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body)
      if (c != '\r') out += c;
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  size_t i = 0;
  // Reads exactly n hex digits at i and moves i only when all of them are valid.
  auto hex = [&](size_t n, uint32_t& v) {
    v = 0;
    if (i + n > body.size()) return false;
    for (size_t k = 0; k < n; k++) {
      char c = body[i + k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += n;
    return true;
  };
  size_t runes = 0;
  while (i < body.size()) {
    char c = body[i];
    runes++;
    if (c == quote || c == '\n') return false;
    if (c != '\\') {
      uint32_t r;
      size_t w = utf8::DecodeRune(body.substr(i), r);
      out.append(body.substr(i, w));
      i += w;
      continue;
    }
    i++;
    if (i >= body.size()) return false;
    char e = body[i++];
    uint32_t v;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        // Only the literal's own quote may be escaped: \' is refused inside double quotes and \"
        // inside single ones.
        if (e != quote) return false;
        out += e;
        break;
      case 'x':
        if (!hex(2, v)) return false;
        out += static_cast<char>(v);
        break;
      case 'u':
        if (!hex(4, v) || (v >= 0xD800 && v <= 0xDFFF)) return false;
        utf8::AppendRune(out, v);
        break;
      case 'U':
        if (!hex(8, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        utf8::AppendRune(out, v);
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Exactly three octal digits are needed: \101 gives 65, and \400 would be 256 and is
        // refused below.
        v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2; k++) {
          if (i >= body.size() || body[i] < '0' || body[i] > '7') return false;
          v = v * 8 + static_cast<uint32_t>(body[i++] - '0');
        }
        if (v > 255) return false;
        out += static_cast<char>(v);
        break;
      }
      default: return false;
    }
  }
  // A character literal holds one character; an escape was counted as one, however many digits it
  // has.
  if (quote == '\'' && runes != 1) return false;
  return true;
}

}  // namespace service::tmpl
