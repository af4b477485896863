/*
 * Answers requests for the API description and its viewer. SwaggerHandler chooses by the end of
 * the captured path: doc.json is rendered afresh through ReadDoc, any other name is looked up
 * among the embedded assets, and a miss gets 404. ReadDoc turns the SwaggerInfo into template
 * fields and renders them with the functions from DocFuncs. The default info and the function map
 * are local statics, built on first use and constant afterwards.
 */
#include "docs/docs.h"

#include <string_view>

#include "docs/doc_template.h"
#include "service/gateway/template/template.h"

namespace docs {

namespace tmpl = service::tmpl;

namespace {

// A newline becomes a backslash followed by n, so the three characters a, newline, b come out as
// four; every other character is copied as is.
std::string ReplaceLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const tmpl::FuncMap& DocFuncs() {
  static const tmpl::FuncMap funcs = {
      {"marshal",
       tmpl::Function{{tmpl::Param::Any}, false,
                      [](std::span<const tmpl::TValue> args) -> service::Result<tmpl::TValue> {
                        auto text = tmpl::ToJson(args[0]);
                        if (!text) return text.error();
                        return tmpl::TValue::String(std::move(text).value());
                      }}},
  };
  return funcs;
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

const SwaggerInfo& swaggerInfo() {
  static const SwaggerInfo info{"", "", "/gatewayHttpclient", {}, "网关http客户端",
                                "云平台网关http客户端接口文档"};
  return info;
}

std::string ReadDoc(const SwaggerInfo& info) {
  tmpl::TList schemes;
  for (const auto& s : info.Schemes) schemes.push_back(tmpl::TValue::String(s));
  tmpl::TMap fields;
  fields.emplace("Version", tmpl::TValue::String(info.Version));
  fields.emplace("Host", tmpl::TValue::String(info.Host));
  fields.emplace("BasePath", tmpl::TValue::String(info.BasePath));
  // With the default info this is an empty list, not a missing field.
  fields.emplace("Schemes", tmpl::TValue::List(std::move(schemes), "string"));
  fields.emplace("Title", tmpl::TValue::String(info.Title));
  fields.emplace("Description", tmpl::TValue::String(ReplaceLineBreaks(info.Description)));
  auto doc = tmpl::RenderText("swagger", kDocTemplate, DocFuncs(),
                              tmpl::TValue::Map(std::move(fields)));
  if (!doc) return kDocTemplate;
  return std::move(doc).value();
}

service::http::Outcome SwaggerHandler(service::http::Exchange& x) {
  const std::string path(x.request().Param("*"));
  auto& reply = x.response();
  if (EndsWith(path, "doc.json")) {
    reply.Send(200, "application/json; charset=utf-8", ReadDoc());
    return {};
  }
  // Only the suffix counts for index.html, so "a/index.html" also selects the viewer page, while
  // other names must equal an asset's name in full.
  const std::string_view name =
      EndsWith(path, "index.html") ? std::string_view("index.html") : std::string_view(path);
  for (const auto& asset : ViewerAssets()) {
    if (name == asset.name) {
      reply.Send(200, asset.content_type,
                 std::string_view(reinterpret_cast<const char*>(asset.data), asset.size));
      return {};
    }
  }
  reply.Send(404, "text/plain; charset=utf-8", "404 page not found");
  return {};
}

}  // namespace docs
