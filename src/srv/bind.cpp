#include "srv/bind.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include "service/json/decode.h"

namespace srv {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<BindError> ParseInt(std::string_view field, const std::string& text, int64_t& out) {
  if (text.empty()) {
    out = 0;
    return std::nullopt;
  }
  int64_t v = 0;
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    const std::string why = fmt::format("invalid integer {:?} for {}", text, field);
    return BindError{400, why, why};
  }
  out = v;
  return std::nullopt;
}

// Sets the field of the record or of its settings whose name equals the key
// (letter case ignored). Keys that name no field are ignored; the list
// fields cannot be set from a single text.
std::optional<BindError> SetField(model::Gateway& g, const std::string& key,
                                  const std::string& value) {
  const std::string k = Lower(key);
  auto& s = g.Settings;
  if (k == "id") g.ID = value;
  else if (k == "name") g.Name = value;
  else if (k == "type") g.Type = value;
  else if (k == "url") s.Url = value;
  else if (k == "method") s.Method = value;
  else if (k == "template") s.Template = value;
  else if (k == "messagetype") s.MessageType = value;
  else if (k == "interval") return ParseInt("Interval", value, s.Interval);
  else if (k == "timeout") return ParseInt("Timeout", value, s.Timeout);
  else if (k == "headers" || k == "params" || k == "node") {
    const std::string why = fmt::format("cannot bind the text field {:?} to the list field {}", key, key);
    return BindError{400, why, why};
  }
  return std::nullopt;
}

// The first value of every name, in order of appearance.
std::optional<BindError> BindFields(const Fields& fields, model::Gateway& g) {
  std::vector<std::string> seen;
  for (const auto& [name, value] : fields) {
    const std::string k = Lower(name);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    if (auto err = SetField(g, name, value)) return err;
  }
  return std::nullopt;
}

std::optional<BindError> BindJson(const std::string& body, model::Gateway& g) {
  service::json::DecodeError detail;
  const service::Error err = service::json::detail::DecodeRoot(
      body, "Gateway",
      [](service::json::Reader& r, service::json::JsonValue root, void* out) {
        return model::ReadGateway(r, root, *static_cast<model::Gateway*>(out));
      },
      &g, &detail);
  if (!err) return std::nullopt;
  if (detail.kind == service::json::DecodeError::Kind::Type) {
    return BindError{400,
                     fmt::format("Unmarshal type error: expected={}, got={}, field={}, offset={}",
                                 detail.expected, detail.got, detail.field, detail.offset),
                     err.text()};
  }
  return BindError{400,
                   fmt::format("Syntax error: offset={}, error={}", detail.offset, detail.message),
                   err.text()};
}

// XML: the root element's children named like the record's fields (letter
// case ignored); Headers/Params repeat with Name and Value children, Node
// repeats with its own fields.
std::optional<BindError> BindXml(const std::string& body, model::Gateway& g) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    std::istringstream in(body);
    pt::read_xml(in, tree);
  } catch (const pt::xml_parser_error& e) {
    const std::string why =
        fmt::format("Syntax error: line={}, error={}", e.line(), e.message());
    return BindError{400, why, e.what()};
  } catch (const std::exception& e) {
    return BindError{400, fmt::format("Syntax error: error={}", e.what()), e.what()};
  }
  auto root = std::find_if(tree.begin(), tree.end(),
                           [](const auto& child) { return child.first != "<xmlcomment>"; });
  if (root == tree.end()) return std::nullopt;

  auto pairs = [](const pt::ptree& node) {
    model::NameValue nv;
    for (const auto& [k, v] : node) {
      if (Lower(k) == "name") nv.Name = v.data();
      if (Lower(k) == "value") nv.Value = v.data();
    }
    return nv;
  };
  bool headers_reset = false, params_reset = false, nodes_reset = false;
  auto bind = [&](const pt::ptree& element, auto& self) -> std::optional<BindError> {
    for (const auto& [name, child] : element) {
      const std::string k = Lower(name);
      if (k == "<xmlattr>" || k == "<xmlcomment>") continue;
      if (k == "settings") {
        if (auto err = self(child, self)) return err;
      } else if (k == "headers") {
        if (!std::exchange(headers_reset, true)) g.Settings.Headers.clear();
        g.Settings.Headers.push_back(pairs(child));
      } else if (k == "params") {
        if (!std::exchange(params_reset, true)) g.Settings.Params.clear();
        g.Settings.Params.push_back(pairs(child));
      } else if (k == "node") {
        if (!std::exchange(nodes_reset, true)) g.Settings.Node.clear();
        service::model::Node node;
        for (const auto& [nk, nv] : child) {
          const std::string lk = Lower(nk);
          if (lk == "id") node.ID = nv.data();
          else if (lk == "uid") node.Uid = nv.data();
          else if (lk == "name") node.Name = nv.data();
          else if (lk == "model") node.Model = nv.data();
        }
        g.Settings.Node.push_back(std::move(node));
      } else if (auto err = SetField(g, name, child.data())) {
        return err;
      }
    }
    return std::nullopt;
  };
  return bind(root->second, bind);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of a parameter of a header value: boundary="x" or name=x.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view param) {
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto rest = Trim(header.substr(pos));
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (Lower(Trim(rest.substr(0, eq))) != param) continue;
    auto value = rest.substr(eq + 1);
    if (value.starts_with('"')) {
      auto close = value.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(value.substr(1, close - 1));
    }
    return std::string(Trim(value.substr(0, value.find(';'))));
  }
  return std::nullopt;
}

// multipart/form-data: the text fields (parts without a file name).
std::optional<BindError> ParseMultipart(std::string_view content_type, std::string_view body,
                                        Fields& out) {
  auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) {
    return BindError{400, "multipart: no boundary in the content type", "no multipart boundary"};
  }
  const std::string delimiter = "--" + *boundary;
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) {
    return BindError{400, "multipart: NextPart: EOF", "multipart: NextPart: EOF"};
  }
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    const std::string_view head = body.substr(pos, head_end - pos);
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    const std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    std::optional<std::string> name;
    bool file = false;
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos &&
          Lower(Trim(line.substr(0, colon))) == "content-disposition") {
        name = HeaderParam(line.substr(colon + 1), "name");
        file = HeaderParam(line.substr(colon + 1), "filename").has_value();
      }
      line_start = line_end + 2;
    }
    if (name && !file) out.emplace_back(*name, std::string(content));
    pos = next + 2;
  }
  return BindError{400, "multipart: unexpected end of the body", "multipart: malformed body"};
}

}  // namespace

std::string BindError::Text() const {
  if (internal.empty()) return fmt::format("code={}, message={}", code, message);
  return fmt::format("code={}, message={}, internal={}", code, message, internal);
}

std::optional<BindError> BindGateway(const service::http::Request& request, model::Gateway& out) {
  if (auto err = BindFields(request.query, out)) return err;
  if (request.body.empty()) return std::nullopt;

  const std::string_view ctype = request.ContentType();
  if (ctype.starts_with("application/json")) return BindJson(request.body, out);
  if (ctype.starts_with("application/xml") || ctype.starts_with("text/xml")) {
    return BindXml(request.body, out);
  }
  if (ctype.starts_with("application/x-www-form-urlencoded")) {
    return BindFields(service::http::ParseQuery(request.body), out);
  }
  if (ctype.starts_with("multipart/form-data")) {
    Fields fields;
    if (auto err = ParseMultipart(ctype, request.body, fields)) return err;
    return BindFields(fields, out);
  }
  return BindError{415, "Unsupported Media Type", ""};
}

}  // namespace srv
