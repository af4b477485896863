/*
 * Splits a raw URL into parts and writes such parts back as text. Parse cuts the fragment, scheme
 * and query off one shrinking view, then takes the authority and path from what is left, so the
 * order of the cuts decides which characters count as delimiters. User info, host, path and
 * fragment are percent-decoded only after they are cut out, while the query and an opaque rest
 * stay raw. Url::String reverses this: it escapes the decoded parts by a character set for each
 * and copies the raw ones unchanged.
 */
#include "service/gateway/template/funcs/go_url.h"

#include <cctype>

namespace service::tmpl::funcs::url {
namespace {

enum class Part { Path, Host, UserPassword, Fragment };

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// A character is left bare only where it cannot be taken for a delimiter of that part. "?" is
// escaped in a path, where it would start the query, and ":", "/" and "@" in user info, where they
// would end the name or the authority. A host keeps ":" and brackets for ports and IPv6 addresses.
bool KeepAsIs(unsigned char c, Part part) {
  if (Unreserved(c)) return true;
  switch (part) {
    case Part::Host:
      return std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
    case Part::Path: return std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    case Part::UserPassword: return std::string_view("$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    case Part::Fragment:
      return std::string_view("$&+,/:;=?@!()*").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return false;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (KeepAsIs(c, part)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only percent escapes are decoded; a "+" stays a plus and does not become a space.
service::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%41" passes with i = 0 and size 3, "%4" fails with
    // size 2. The error quotes at most three characters.
    if (i + 2 >= s.size()) {
      return service::Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return service::Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

service::Error Fail(std::string_view raw, const std::string& why) {
  return service::Error("parse \"" + std::string(raw) + "\": " + why);
}

// Takes the port with its leading colon. No port at all and a bare ":" both pass.
bool ValidPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Brackets are dropped along with the port: "[::1]:80" gives "::1". They are looked at first
// because the colons inside them belong to the address.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::UserInfo() const {
  if (!username) return "";
  std::string out = Escape(*username, Part::UserPassword);
  // A password that is set but empty still writes its colon, so "user:" and "user" stay distinct.
  if (password) out += ":" + Escape(*password, Part::UserPassword);
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || username) {
      if (!host.empty() || !path.empty() || username) out += "//";
      if (username) out += UserInfo() + "@";
      out += Escape(host, Part::Host);
    }
    std::string p = Escape(path, Part::Path);
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::string_view first = std::string_view(p).substr(0, p.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Part::Fragment);
  return out;
}

service::Result<Url> Parse(std::string_view raw) {
  Url u;
  std::string_view rest = raw;
  // The fragment goes first, so a "?", ":" or "/" after the "#" is never read as a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag.ok()) return Fail(raw, frag.error().text());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : rest)
    if (c < 0x20 || c == 0x7f) return Fail(raw, "net/url: invalid control character in URL");
  if (rest.empty()) return u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(raw, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest.remove_prefix(i + 1);
    }
    // Any other character ends the search without a scheme: in "a/b:c" the slash stops it before
    // the colon is seen.
    break;
  }
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // A scheme with no slash after it, as in "mailto:a@b", has no host or path; the rest is kept
      // undecoded.
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return Fail(raw, "first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    std::string_view host = authority;
    // The last "@" ends the user info, since the check below lets an "@" stand inside it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      for (unsigned char c : info)
        if (!Unreserved(c) && std::string_view("!$&'()*+,;=:%@").find(static_cast<char>(c)) == std::string_view::npos)
          return Fail(raw, "net/url: invalid userinfo");
      host = authority.substr(at + 1);
      // The first colon splits name from password, so "u:p:q" has the password "p:q". With no
      // colon, substr takes the whole text as the name.
      size_t colon = info.find(':');
      auto name = Unescape(info.substr(0, colon));
      if (!name.ok()) return Fail(raw, name.error().text());
      u.username = *name;
      if (colon != std::string_view::npos) {
        auto pass = Unescape(info.substr(colon + 1));
        if (!pass.ok()) return Fail(raw, pass.error().text());
        u.password = *pass;
      }
    }
    // In a bracketed host only what follows the "]" can be a port, as the address has colons of
    // its own.
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return Fail(raw, "missing ']' in host");
      if (!ValidPort(host.substr(close + 1)))
        return Fail(raw, "invalid port \"" + std::string(host.substr(close + 1)) + "\" after host");
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!ValidPort(host.substr(colon)))
        return Fail(raw, "invalid port \"" + std::string(host.substr(colon)) + "\" after host");
    }
    for (unsigned char c : host)
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}')
        return Fail(raw, "invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
    auto unescaped = Unescape(host);
    if (!unescaped.ok()) return Fail(raw, unescaped.error().text());
    u.host = *unescaped;
  }
  // Decoding comes after the splitting, so "/a%3Fb" becomes the path "/a?b" and not a query;
  // String escapes that "?" again.
  auto path = Unescape(rest);
  if (!path.ok()) return Fail(raw, path.error().text());
  u.path = *path;
  return u;
}

}  // namespace service::tmpl::funcs::url
