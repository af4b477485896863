#include <yaml-cpp/yaml.h>

#include "service/config/parse.h"

namespace service::config {
namespace {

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
    Walk(out, "", root);
    return out;
  } catch (const YAML::Exception& e) {
    return Error("yaml: " + std::string(e.what()));
  }
}

}  // namespace service::config
