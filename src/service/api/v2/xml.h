#pragma once
// XML replies of the platform: a document read into a tree of elements, so a
// reply decodes into the caller's records the way Go's encoding/xml does
// (child elements matched to fields by their exact name, character data
// converted to the field's type). Attributes, comments, processing
// instructions and the document type are read past.
//
//   auto root = ParseXml("<Gateway><ID>g1</ID><Settings><Url>u</Url></Settings></Gateway>");
//   if (root) for (const auto& child : root->children) use(child.name, child.text);
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"

namespace service::api::v2 {

struct XmlElement {
  std::string name;  // the local name, without a namespace prefix
  std::string text;  // character data and CDATA of the element itself, entities decoded
  std::vector<XmlElement> children;

  // The children of that exact name, in document order.
  std::vector<const XmlElement*> Children(std::string_view child_name) const;
};

// Parses one well-formed document: every element closed by its own name,
// entities known, nesting at most 10,000 levels (as JSON). Errors read
// "XML syntax error on line N: ...".
Result<XmlElement> ParseXml(std::string_view body);

// The element's text as a 64-bit integer the way Go's decoder reads one:
// empty text is 0; otherwise decimal digits with an optional sign, white
// space around them allowed.
Result<int64_t> XmlInt(const XmlElement& element);

}  // namespace service::api::v2
