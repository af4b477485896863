/*
 * Fills a gateway record from a request's query and then from its body, whose values therefore
 * replace those of the query. Query, URL-encoded and multipart fields become name/value pairs that
 * go through BindFields to SetField; JSON goes to the model's reader; XML is streamed through
 * XmlBinder, which uses SetField for single values and fills the lists itself. The first error
 * ends the binding and comes back as a BindError, with what was already set left in the record.
 */
#include "srv/bind.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <expat.h>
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

// Empty text stands for 0, so "interval=" resets the number. Otherwise the whole text must be a
// decimal int64: "12s" stops from_chars before the end and a value past the range sets ec, and
// both are refused with out unchanged.
std::optional<BindError> ParseInt(std::string_view field, const std::string& text, int64_t& out) {
  if (text.empty()) {
    out = 0;
    return std::nullopt;
  }
  int64_t v = 0;
  const char* begin = text.data();
  // from_chars takes a minus sign but no plus, so "+5" is read from its second character; a lone
  // "+" leaves nothing to parse and is refused.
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
  // The record's own fields and those of its settings share one flat set of names, so "url"
  // reaches Settings.Url without a prefix.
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
  // Names are compared in lower case, so in "Name=a&name=b" the second is a duplicate and Name
  // stays "a".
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
  // The lambda casts the untyped pointer back to the Gateway handed over as &g, so the two types
  // must be changed together.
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

// XML, read as a stream: the root element's children named like the
// record's fields (letter case ignored); Settings nests the same way;
// Headers/Params repeat with Name and Value children, Node repeats with its
// own fields; attributes and other elements are ignored. An element's value
// is the text directly inside it. Nesting deeper than kMaxXmlDepth and
// entity declarations (whose expansion multiplies the body) are refused.
constexpr int kMaxXmlDepth = 10'000;

// Drives an expat parser whose callbacks mirror the open elements on a stack of frames. OnStart
// gives an element its role from the parent's role, OnText collects text for roles that hold a
// value, and OnEnd stores that text in the record. For a Name inside Headers, the start of Headers
// appends an empty pair and the end of Name fills in its name. One object binds one body, as
// neither the parser nor the reset flags are rewound.
class XmlBinder {
 public:
  explicit XmlBinder(model::Gateway& g) : g_(g), parser_(XML_ParserCreate(nullptr)) {}
  ~XmlBinder() {
    if (parser_) XML_ParserFree(parser_);
  }
  XmlBinder(const XmlBinder&) = delete;
  XmlBinder& operator=(const XmlBinder&) = delete;

  std::optional<BindError> Bind(const std::string& body) {
    if (!parser_) return BindError{400, "Syntax error: out of memory", "out of memory"};
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlBinder::OnStart, &XmlBinder::OnEnd);
    XML_SetCharacterDataHandler(parser_, &XmlBinder::OnText);
    XML_SetEntityDeclHandler(parser_, &XmlBinder::OnEntityDecl);
    // Feed in pieces that fit expat's int lengths whatever the body's size.
    constexpr size_t kPiece = 1 << 20;
    // A body of 2.5 MiB goes in as 1, 1 and 0.5 MiB; the third piece carries the last flag, which
    // makes expat report elements left open.
    for (size_t at = 0;; at += kPiece) {
      const size_t n = std::min(kPiece, body.size() - std::min(at, body.size()));
      const bool last = at + n >= body.size();
      if (XML_Parse(parser_, body.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) {
        // A stop requested by a callback also makes XML_Parse fail, so the callback's own error
        // takes precedence over expat's generic abort message.
        if (error_) return error_;
        return Fail(XML_ErrorString(XML_GetErrorCode(parser_)));
      }
      if (last) return error_;
    }
  }

 private:
  enum class Role { kIgnore, kRecord, kField, kPair, kPairPart, kNode, kNodePart };
  struct Frame {
    Role role;
    std::string name;  // lower case
    std::string text;  // collected for the roles that have a value
  };

  BindError Fail(std::string_view why) {
    const std::string text =
        fmt::format("Syntax error: line={}, error={}", XML_GetCurrentLineNumber(parser_), why);
    return BindError{400, text, text};
  }
  // Keeps the first error and aborts the parse for good. Expat may still deliver some callbacks
  // afterwards, which is why the element and text handlers return early once error_ is set.
  void Stop(BindError err) {
    if (!error_) error_ = std::move(err);
    XML_StopParser(parser_, XML_FALSE);
  }

  // The root is accepted under any name. Settings gets the same role as the root, so the fields of
  // both are recognised at either level. An unknown child there becomes a field whose text
  // SetField discards, and whatever is nested inside a field, a part or an ignored element is
  // ignored.
  Role RoleOf(const std::string& k) const {
    if (frames_.empty()) return Role::kRecord;
    switch (frames_.back().role) {
      case Role::kRecord:
        if (k == "settings") return Role::kRecord;
        if (k == "headers" || k == "params") return Role::kPair;
        if (k == "node") return Role::kNode;
        return Role::kField;
      case Role::kPair:
        return k == "name" || k == "value" ? Role::kPairPart : Role::kIgnore;
      case Role::kNode:
        return k == "id" || k == "uid" || k == "name" || k == "model" ? Role::kNodePart : Role::kIgnore;
      default:
        return Role::kIgnore;
    }
  }

  static void OnStart(void* user, const XML_Char* name, const XML_Char**) {
    auto* self = static_cast<XmlBinder*>(user);
    if (self->error_) return;
    if (static_cast<int>(self->frames_.size()) >= kMaxXmlDepth) {
      return self->Stop(self->Fail("exceeded max depth"));
    }
    std::string k = Lower(name);
    const Role role = self->RoleOf(k);
    auto& s = self->g_.Settings;
    // The first Headers, Params or Node element replaces what the query set.
    if (role == Role::kPair) {
      auto& list = k == "headers" ? s.Headers : s.Params;
      bool& reset = k == "headers" ? self->headers_reset_ : self->params_reset_;
      // std::exchange returns the old flag and sets it, so the list is cleared once; a second
      // Headers element then appends a second pair.
      if (!std::exchange(reset, true)) list.clear();
      list.emplace_back();
    } else if (role == Role::kNode) {
      if (!std::exchange(self->nodes_reset_, true)) s.Node.clear();
      s.Node.emplace_back();
    }
    // Ignored elements get a frame too, so that the pop in OnEnd stays paired with its start.
    self->frames_.push_back(Frame{role, std::move(k), {}});
  }

  static void OnText(void* user, const XML_Char* text, int len) {
    auto* self = static_cast<XmlBinder*>(user);
    if (self->error_ || self->frames_.empty()) return;
    auto& top = self->frames_.back();
    // Expat may deliver one run of text in several calls, so it is appended, not assigned. Text
    // following a nested child lands on the same frame again, because OnEnd has popped the child
    // by then.
    if (top.role == Role::kField || top.role == Role::kPairPart || top.role == Role::kNodePart) {
      top.text.append(text, static_cast<size_t>(len));
    }
  }

  static void OnEnd(void* user, const XML_Char* name) {
    auto* self = static_cast<XmlBinder*>(user);
    if (self->error_ || self->frames_.empty()) return;
    // With the element's own frame popped, back() in the cases below is its parent.
    Frame f = std::move(self->frames_.back());
    self->frames_.pop_back();
    auto& s = self->g_.Settings;
    switch (f.role) {
      case Role::kField:
        // An empty element arrives with empty text, which clears a text field and sets a number to
        // 0.
        if (auto err = SetField(self->g_, name, f.text)) self->Stop(std::move(*err));
        break;
      case Role::kPairPart: {
        // A pair part exists only directly under Headers or Params, so the parent is on the stack
        // and its list ends with the pair OnStart appended.
        auto& list = self->frames_.back().name == "headers" ? s.Headers : s.Params;
        (f.name == "name" ? list.back().Name : list.back().Value) = std::move(f.text);
        break;
      }
      case Role::kNodePart: {
        // OnStart appended this node when Node opened. RoleOf admits four names here, which leaves
        // "model" for the final else; a fifth name needs a branch of its own.
        auto& node = s.Node.back();
        if (f.name == "id") node.ID = std::move(f.text);
        else if (f.name == "uid") node.Uid = std::move(f.text);
        else if (f.name == "name") node.Name = std::move(f.text);
        else node.Model = std::move(f.text);
        break;
      }
      default:
        break;
    }
  }

  static void OnEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<XmlBinder*>(user);
    self->Stop(self->Fail("entity declarations are not accepted"));
  }

  model::Gateway& g_;
  XML_Parser parser_;
  std::vector<Frame> frames_;
  std::optional<BindError> error_;
  bool headers_reset_ = false, params_reset_ = false, nodes_reset_ = false;
};

std::optional<BindError> BindXml(const std::string& body, model::Gateway& g) {
  return XmlBinder(g).Bind(body);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of a parameter of a header value: boundary="x" or name=x.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view param) {
  size_t pos = 0;
  // Starts after the first semicolon, so the leading value such as form-data is skipped. param
  // must be given in lower case, since only the header's side is lowered. Whole names are
  // compared, so asking for "name" does not match "filename".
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
    // Each pass begins with pos at the start of a delimiter. With boundary "b", "--b--" ends the
    // form, "--b" and CRLF open a part, and anything else leaves the loop for the malformed-body
    // error.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    const std::string_view head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter and not to the content; the later pos =
    // next + 2 steps over it to land on the dashes.
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    const std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    std::optional<std::string> name;
    bool file = false;
    size_t line_start = 0;
    // The last header line has no CRLF inside head, so line_end becomes head.size() and the step
    // of 2 ends the loop.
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
    // File parts and parts without a name are dropped without an error.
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
  // Matching by prefix lets parameters such as "; charset=utf-8" follow the type. An empty body
  // has returned already, so it does not lead to a 415 whatever its type.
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
