#include "service/restful-api/error_handler.h"

#include "service/restful-api/http_error.h"

namespace service::restful {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\u2028") out += "\\u2028";
    else if (seq == "\u2029") out += "\\u2029";
    else out.append(seq);
    i += n;
  }
  out += '"';
}

}  // namespace

std::string OneMemberJson(std::string_view name, std::string_view value, bool pretty) {
  std::string out = pretty ? "{\n  " : "{";
  AppendJsonString(out, name);
  out += pretty ? ": " : ":";
  AppendJsonString(out, value);
  out += pretty ? "\n}\n" : "}\n";
  return out;
}

void HTTPErrorHandler(const http::Outcome& err, http::Exchange& exchange) {
  int code = 400;
  std::string key = "_other";
  std::string message = "Bad Request";
  if (const auto* he = err.As<HTTPError>()) {
    code = he->Code;
    if (!he->Key.empty()) key = he->Key;
    message = he->Message;
  } else if (const auto* fe = err.As<http::HttpError>()) {
    code = fe->code();
    message = fe->message();
  }
  auto& res = exchange.response();
  if (res.committed()) return;
  const auto& req = exchange.request();
  if (req.method == "HEAD") {
    res.NoContent(code);
    return;
  }
  res.Json(code, OneMemberJson(key, message, req.HasQuery("pretty")));
}

}  // namespace service::restful
