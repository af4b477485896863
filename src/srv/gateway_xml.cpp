/*
 * Walks the direct children of one parsed element and picks a field by each child's name, handing
 * nested settings, pairs and nodes to helpers. Text is copied as it stands, so only the two
 * integers can fail, and that error goes up unchanged. Children with other names are skipped.
 */
#include "srv/gateway_xml.h"

namespace srv {
namespace {

using service::Error;
using service::api::v2::XmlElement;
using service::api::v2::XmlInt;

Error ReadInt(const XmlElement& e, int64_t& out) {
  auto v = XmlInt(e);
  if (!v) return v.error();
  out = *v;
  return {};
}

model::NameValue ReadPair(const XmlElement& e) {
  model::NameValue pair;
  for (const auto& c : e.children) {
    // The scan doesn't stop at a match, so with a repeated child the last text wins.
    if (c.name == "Name") pair.Name = c.text;
    if (c.name == "Value") pair.Value = c.text;
  }
  return pair;
}

service::model::Node ReadNode(const XmlElement& e) {
  service::model::Node node;
  for (const auto& c : e.children) {
    if (c.name == "ID") node.ID = c.text;
    if (c.name == "Uid") node.Uid = c.text;
  }
  return node;
}

Error ReadSettings(const XmlElement& e, model::Settings& s) {
  for (const auto& c : e.children) {
    if (c.name == "Url") {
      s.Url = c.text;
    } else if (c.name == "Method") {
      s.Method = c.text;
    } else if (c.name == "Interval") {
      if (Error err = ReadInt(c, s.Interval)) return err;
    } else if (c.name == "Timeout") {
      if (Error err = ReadInt(c, s.Timeout)) return err;
    } else if (c.name == "Headers") {
      s.Headers.push_back(ReadPair(c));
    } else if (c.name == "Params") {
      s.Params.push_back(ReadPair(c));
    } else if (c.name == "Template") {
      s.Template = c.text;
    } else if (c.name == "MessageType") {
      s.MessageType = c.text;
    } else if (c.name == "Node") {
      s.Node.push_back(ReadNode(c));
    }
  }
  return {};
}

}  // namespace

Error AppendGatewayXml(const XmlElement& root, std::vector<model::Gateway>& list) {
  model::Gateway g;
  for (const auto& c : root.children) {
    if (c.name == "ID") {
      g.ID = c.text;
    } else if (c.name == "Name") {
      g.Name = c.text;
    } else if (c.name == "Type") {
      g.Type = c.text;
    } else if (c.name == "Settings") {
      // A second Settings element lands in the same record: its texts and integers overwrite, its
      // list entries are added.
      if (Error err = ReadSettings(c, g.Settings)) return err;
    }
  }
  // Appended only once every child has been read, so an error leaves the caller's list as it was.
  list.push_back(std::move(g));
  return {};
}

}  // namespace srv
