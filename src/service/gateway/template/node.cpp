/*
 * Turns parse trees back into template source and makes deep copies of them. Both operations
 * recurse from a node into its children, with separators, parentheses and delimiters added by the
 * parent. CloneList, ClonePipe and CloneCmd return the concrete type, so a parent can store the
 * copy in a typed member without a cast. Escapers are copied with a pipeline but do not appear in
 * its printed form.
 */
#include "service/gateway/template/node.h"

#include "service/gateway/template/utf8.h"

namespace service::tmpl {

std::string ListNode::String() const {
  std::string s;
  for (const auto& n : nodes) s += n->String();
  return s;
}

NodePtr ListNode::Clone() const { return CloneList(); }

std::unique_ptr<ListNode> ListNode::CloneList() const {
  auto l = std::make_unique<ListNode>(pos);
  l->nodes.reserve(nodes.size());
  for (const auto& n : nodes) l->nodes.push_back(n->Clone());
  return l;
}

std::string PipeNode::String() const {
  std::string s;
  if (!decl.empty()) {
    // Declared variables are joined by commas before the operator, as in "$i, $v := .Items".
    for (size_t i = 0; i < decl.size(); i++) {
      if (i) s += ", ";
      s += decl[i]->String();
    }
    s += is_assign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); i++) {
    if (i) s += " | ";
    s += cmds[i]->String();
  }
  return s;
}

std::unique_ptr<PipeNode> PipeNode::ClonePipe() const {
  auto p = std::make_unique<PipeNode>(pos, line);
  p->is_assign = is_assign;
  // Built directly because Clone() returns a NodePtr, which does not fit the typed decl vector.
  for (const auto& d : decl) p->decl.push_back(std::make_unique<VariableNode>(d->pos, d->ident));
  for (const auto& c : cmds) p->cmds.push_back(c->CloneCmd());
  // Without this a copy of an already escaped pipeline would lose its escaping.
  p->escapers = escapers;
  return p;
}

std::string BranchNode::String() const {
  // A type other than If or Range prints as "with", so the tag must be one of the three.
  std::string_view name = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
  std::string s = "{{" + std::string(name) + " " + pipe->String() + "}}" + list->String();
  // An if held in the else list prints as a nested action with its own end, not as "else if".
  if (else_list) s += "{{else}}" + else_list->String();
  return s + "{{end}}";
}

NodePtr BranchNode::Clone() const {
  auto b = std::make_unique<BranchNode>(type, pos, line);
  b->pipe = pipe->ClonePipe();
  b->list = list->CloneList();
  if (else_list) b->else_list = else_list->CloneList();
  return b;
}

std::string TemplateNode::String() const {
  // Quoting keeps a name with spaces or quotes a single string constant.
  std::string s = "{{template " + utf8::Quote(name);
  if (pipe) s += " " + pipe->String();
  return s + "}}";
}

NodePtr TemplateNode::Clone() const {
  auto t = std::make_unique<TemplateNode>(pos, line, name);
  if (pipe) t->pipe = pipe->ClonePipe();
  return t;
}

std::string CommandNode::String() const {
  std::string s;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) s += ' ';
    // A nested pipeline needs its parentheses; without them its "|" would split the surrounding
    // command.
    if (args[i]->type == NodeType::Pipe) {
      s += "(" + args[i]->String() + ")";
    } else {
      s += args[i]->String();
    }
  }
  return s;
}

std::unique_ptr<CommandNode> CommandNode::CloneCmd() const {
  auto c = std::make_unique<CommandNode>(pos);
  c->args.reserve(args.size());
  for (const auto& a : args) c->args.push_back(a->Clone());
  return c;
}

// The first element already carries the "$", so dots go only between elements: {"$x", "Name"}
// prints "$x.Name".
std::string VariableNode::String() const {
  std::string s;
  for (size_t i = 0; i < ident.size(); i++) {
    if (i) s += '.';
    s += ident[i];
  }
  return s;
}

std::string FieldNode::String() const {
  std::string s;
  for (const auto& f : ident) s += "." + f;
  return s;
}

std::string ChainNode::String() const {
  // The parentheses keep the fields applied to the pipeline's result: "(.A | f).B" without them
  // would attach .B to f.
  std::string s = node->type == NodeType::Pipe ? "(" + node->String() + ")" : node->String();
  for (const auto& f : field) s += "." + f;
  return s;
}

NodePtr ChainNode::Clone() const {
  auto c = std::make_unique<ChainNode>(pos, node->Clone());
  c->field = field;
  return c;
}

}  // namespace service::tmpl
