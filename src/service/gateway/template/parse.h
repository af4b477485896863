#pragma once
// The template parser: turns a template text into named trees (the main
// template plus those of define and block), with the error texts of the
// reference engine ("template: NAME:LINE: MESSAGE").
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/gateway/template/node.h"

namespace service::tmpl {

struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
};

// All trees of one parse. Nodes keep byte offsets into `text`.
struct TreeSet {
  std::string parse_name;
  std::string text;
  std::map<std::string, Tree, std::less<>> trees;
};

// True for a function name that may be called.
using HasFunction = std::function<bool(std::string_view)>;

Result<std::unique_ptr<TreeSet>> ParseTrees(std::string_view name, std::string_view text, const HasFunction& has_function);

// True when the list holds nothing but white space text.
bool IsEmptyTree(const ListNode* root);

// "NAME:LINE:COL" of a node (COL is the byte offset in its line, Go style).
std::string ErrorLocation(const TreeSet& set, const Node& n);
std::string ErrorLocation(const TreeSet& set, size_t pos);

// Go's strconv.Unquote for "...", `...` and '...' literals.
bool Unquote(std::string_view quoted, std::string& out);

}  // namespace service::tmpl
