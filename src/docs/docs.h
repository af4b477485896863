#pragma once
// The API description document of the management API and its interactive
// viewer. The document is a fixed template rendered on every request with
// the description info; the viewer's files are embedded at build time.
#include <string>
#include <vector>

#include "service/http/http.h"

namespace docs {

// The values put into the document.
struct SwaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

// The program's description info.
const SwaggerInfo& swaggerInfo();

// The document as served (doc.json): the template rendered with info; the
// template text itself if it cannot be rendered.
std::string ReadDoc(const SwaggerInfo& info = swaggerInfo());

// GET "/swagger/*": "index.html" the viewer, "doc.json" the document, the
// viewer's own files by name, anything else 404 "404 page not found".
service::http::Outcome SwaggerHandler(service::http::Exchange& x);

// One embedded viewer file.
struct Asset {
  const char* name;
  const char* content_type;
  const unsigned char* data;
  size_t size;
};
const std::vector<Asset>& ViewerAssets();

}  // namespace docs
