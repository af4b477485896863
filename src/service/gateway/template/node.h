/*
 * Defines the node classes that represent a parsed template, from text runs and actions down to
 * constants. Each node carries a type tag, which code tests before treating it as a particular
 * class, and a position that its copies keep. Lists hold the sequence of nodes, actions and
 * branches hold pipelines, pipelines hold commands, and commands hold their arguments, which may
 * be pipelines again. String and Clone walk down this structure, so required children must be set
 * before either is called.
 */
#pragma once
// The parse tree of a template. Nodes own their children; Clone() copies a
// subtree (the escaper escapes a called template once per calling context).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/gateway/template/value.h"

namespace service::tmpl {

// Most tags belong to one class, but BranchNode serves If, Range and With, and LoopControlNode
// serves Break and Continue. Those two take the tag as a constructor argument.
enum class NodeType : uint8_t {
  Text, Action, If, Range, With, Template, Break, Continue, List,
  Pipe, Command, Field, Variable, Chain, Identifier, Dot, Nil, Bool, Number, String,
};

// The escaping functions the escaper appends to a printing pipeline.
enum class EscFn : uint8_t {
  Html,            // the built-in html, kept where the escaper would add its equivalent
  Urlquery,        // the built-in urlquery, likewise
  HtmlEscaper, RcdataEscaper, AttrEscaper, NospaceEscaper, HtmlNameFilter, CommentEscaper,
  UrlFilter, UrlNormalizer, UrlEscaper, SrcsetEscaper,
  JsValEscaper, JsStrEscaper, JsRegexpEscaper, CssEscaper, CssValueFilter,
};

struct Node {
  NodeType type;
  size_t pos;
  explicit Node(NodeType t, size_t p) : type(t), pos(p) {}
  // Must stay virtual, because children are destroyed through pointers to Node.
  virtual ~Node() = default;
  virtual std::string String() const = 0;
  // The caller owns the result, which shares no nodes with the source.
  virtual std::unique_ptr<Node> Clone() const = 0;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  std::vector<NodePtr> nodes;
  explicit ListNode(size_t p) : Node(NodeType::List, p) {}
  std::string String() const override;
  NodePtr Clone() const override;
  // Same copy as Clone(), but typed, for BranchNode's list members.
  std::unique_ptr<ListNode> CloneList() const;
};

struct TextNode : Node {
  std::string text;
  // Copies the characters, so the tree does not depend on the template text staying alive.
  TextNode(size_t p, std::string_view t) : Node(NodeType::Text, p), text(t) {}
  std::string String() const override { return text; }
  NodePtr Clone() const override { return std::make_unique<TextNode>(pos, text); }
};

// PipeNode holds these two by pointer before they are defined. Its members that look inside them
// are therefore defined out of line.
struct VariableNode;
struct CommandNode;

struct PipeNode : Node {
  int line = 0;
  bool is_assign = false;  // "=" rather than ":="
  // Empty when the pipeline declares or assigns nothing; is_assign then has no effect on the
  // printed form.
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  // The order matters, as each function works on the output of the one before. String() leaves
  // them out.
  std::vector<EscFn> escapers;  // set by the escaper; applied after cmds
  PipeNode(size_t p, int l) : Node(NodeType::Pipe, p), line(l) {}
  std::string String() const override;
  NodePtr Clone() const override { return ClonePipe(); }
  std::unique_ptr<PipeNode> ClonePipe() const;
};

struct ActionNode : Node {
  int line;
  // Must not be null; String() and Clone() both follow it unchecked.
  std::unique_ptr<PipeNode> pipe;
  ActionNode(size_t p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p), line(l), pipe(std::move(pp)) {}
  std::string String() const override { return "{{" + pipe->String() + "}}"; }
  NodePtr Clone() const override { return std::make_unique<ActionNode>(pos, line, pipe->ClonePipe()); }
};

// if, range and with.
struct BranchNode : Node {
  int line;
  // The constructor leaves pipe and list null. Both must be filled in before String() or Clone()
  // is called, since only else_list is checked.
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  // Null means there is no else branch. An empty list is different and still prints "{{else}}".
  std::unique_ptr<ListNode> else_list;  // may be null
  BranchNode(NodeType t, size_t p, int l) : Node(t, p), line(l) {}
  std::string String() const override;
  NodePtr Clone() const override;
};

struct TemplateNode : Node {
  int line;
  std::string name;
  // Null when the call passes no argument; String() then prints the name alone.
  std::unique_ptr<PipeNode> pipe;  // may be null
  TemplateNode(size_t p, int l, std::string n) : Node(NodeType::Template, p), line(l), name(std::move(n)) {}
  std::string String() const override;
  NodePtr Clone() const override;
};

struct LoopControlNode : Node {  // break, continue
  int line;
  LoopControlNode(NodeType t, size_t p, int l) : Node(t, p), line(l) {}
  // Anything but Break prints as continue, so the constructor must be given one of these two tags.
  std::string String() const override { return type == NodeType::Break ? "{{break}}" : "{{continue}}"; }
  NodePtr Clone() const override { return std::make_unique<LoopControlNode>(type, pos, line); }
};

struct CommandNode : Node {
  // Operands in source order. A nested pipeline is stored as a PipeNode and gets its parentheses
  // back when printed.
  std::vector<NodePtr> args;
  explicit CommandNode(size_t p) : Node(NodeType::Command, p) {}
  std::string String() const override;
  NodePtr Clone() const override { return CloneCmd(); }
  std::unique_ptr<CommandNode> CloneCmd() const;
};

struct IdentifierNode : Node {
  std::string ident;
  IdentifierNode(size_t p, std::string i) : Node(NodeType::Identifier, p), ident(std::move(i)) {}
  std::string String() const override { return ident; }
  NodePtr Clone() const override { return std::make_unique<IdentifierNode>(pos, ident); }
};

struct VariableNode : Node {
  std::vector<std::string> ident;  // "$x", then fields
  VariableNode(size_t p, std::vector<std::string> i) : Node(NodeType::Variable, p), ident(std::move(i)) {}
  std::string String() const override;
  NodePtr Clone() const override { return std::make_unique<VariableNode>(pos, ident); }
};

struct FieldNode : Node {
  // Names without their dots: {"A", "B"} stands for ".A.B".
  std::vector<std::string> ident;
  FieldNode(size_t p, std::vector<std::string> i) : Node(NodeType::Field, p), ident(std::move(i)) {}
  std::string String() const override;
  NodePtr Clone() const override { return std::make_unique<FieldNode>(pos, ident); }
};

// Field access on the result of another operand, such as a parenthesized pipeline. The operand
// must not be null, and the names in field are applied from left to right.
struct ChainNode : Node {
  NodePtr node;
  std::vector<std::string> field;
  ChainNode(size_t p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  std::string String() const override;
  NodePtr Clone() const override;
};

struct DotNode : Node {
  explicit DotNode(size_t p) : Node(NodeType::Dot, p) {}
  std::string String() const override { return "."; }
  NodePtr Clone() const override { return std::make_unique<DotNode>(pos); }
};

struct NilNode : Node {
  explicit NilNode(size_t p) : Node(NodeType::Nil, p) {}
  std::string String() const override { return "nil"; }
  NodePtr Clone() const override { return std::make_unique<NilNode>(pos); }
};

struct BoolNode : Node {
  bool value;
  BoolNode(size_t p, bool v) : Node(NodeType::Bool, p), value(v) {}
  std::string String() const override { return value ? "true" : "false"; }
  NodePtr Clone() const override { return std::make_unique<BoolNode>(pos, value); }
};

// A numeric constant; which Go types can hold it.
struct NumberNode : Node {
  // Separate flags rather than one type, because a constant may fit several types at once.
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  bool is_char = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  // The source spelling, which String() returns, so printing does not reformat the number.
  std::string text;
  NumberNode(size_t p, std::string t) : Node(NodeType::Number, p), text(std::move(t)) {}
  std::string String() const override { return text; }
  // The copy constructor takes over the flags, the values, the tag and the position together, so a
  // new plain field is copied without a change here. This works because the node owns no child
  // nodes.
  NodePtr Clone() const override { return std::make_unique<NumberNode>(*this); }
};

struct StringNode : Node {
  // Printed by String(), so a raw string keeps its backquotes and an interpreted one its escapes.
  std::string quoted;  // as written
  std::string text;    // unquoted
  StringNode(size_t p, std::string q, std::string t) : Node(NodeType::String, p), quoted(std::move(q)), text(std::move(t)) {}
  std::string String() const override { return quoted; }
  NodePtr Clone() const override { return std::make_unique<StringNode>(pos, quoted, text); }
};

}  // namespace service::tmpl
