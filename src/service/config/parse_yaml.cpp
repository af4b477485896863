#include <yaml-cpp/yaml.h>

#include "service/config/parse.h"

namespace service::config {
namespace {

// Aliases make a document a graph: one that contains itself never ends, and
// aliases of aliases multiply. Before walking, every node is counted as the
// walk (and the dump of a list item) would reach it, within these bounds.
constexpr int kMaxDepth = 1'000;
constexpr size_t kMaxNodes = 1'000'000;

bool Bounded(const YAML::Node& n, int depth, size_t& nodes) {
  if (depth > kMaxDepth || ++nodes > kMaxNodes) return false;
  if (n.IsMap()) {
    for (const auto& kv : n)
      if (!Bounded(kv.first, depth + 1, nodes) || !Bounded(kv.second, depth + 1, nodes)) return false;
  } else if (n.IsSequence()) {
    for (const auto& item : n)
      if (!Bounded(item, depth + 1, nodes)) return false;
  }
  return true;
}

void Walk(Settings& out, const std::string& prefix, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      for (const auto& kv : n) Walk(out, JoinKey(prefix, kv.first.as<std::string>()), kv.second);
      return;
    case YAML::NodeType::Sequence: {
      std::vector<std::string> items;
      for (const auto& item : n) items.push_back(item.IsScalar() ? item.Scalar() : YAML::Dump(item));
      out[prefix] = Setting::List(std::move(items));
      return;
    }
    case YAML::NodeType::Scalar: out[prefix] = Setting::Text(n.Scalar()); return;
    default: return;  // null or undefined: no value
  }
}

}  // namespace

Result<Settings> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Settings out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return Error("yaml: the document is not a mapping");
    size_t nodes = 0;
    if (!Bounded(root, 0, nodes)) {
      return Error("yaml: the document nests deeper than 1000 levels or expands to more than 1000000 nodes");
    }
    Walk(out, "", root);
    return out;
  } catch (const YAML::Exception& e) {
    return Error("yaml: " + std::string(e.what()));
  }
}

}  // namespace service::config
