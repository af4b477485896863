// Functions that look outside the template: environment, host names, random
// identifiers, and `fail`, which ends the render with the given text.
#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "service/base/redact.h"
#include "service/config/keys.h"
#include "service/gateway/template/funcs/codec.h"
#include "service/gateway/template/funcs/random.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// A name that by the common conventions holds a credential: it contains
// PASSWORD, PASSWD, SECRET, TOKEN, CREDENTIAL or PRIVATE, or ends in KEY, in
// any case (DB_PASSWORD, github_token, API_KEY).
bool NamesACredential(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view word : {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "CREDENTIAL", "PRIVATE"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return upper.ends_with("KEY");
}

// Templates come from outside, and their output goes to endpoints and logs:
// a variable that names one of the service's own settings (MQTT.PASSWORD,
// TRAEFIK.APPSECRET, a whole section such as MQTT) or a credential reads as
// unset, and the password of a URL in a value (HTTP_PROXY) as "xxxxx".
std::string Getenv(std::string_view name) {
  if (config::NamesSetting(name) || NamesACredential(name)) return "";
  const char* v = std::getenv(std::string(name).c_str());
  return v ? RedactPasswords(v) : "";
}

bool IsSpecialVar(char c) {
  return std::string_view("*#$@!?-").find(c) != std::string_view::npos || std::isdigit(static_cast<unsigned char>(c));
}

// Replaces $NAME and ${NAME} by the variable's value (empty when unset); a
// "$" followed by no name stays, malformed braces are dropped.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    std::string_view name;
    size_t used = 0;
    if (rest[0] == '{') {
      if (rest.size() > 2 && IsSpecialVar(rest[1]) && rest[2] == '}') {
        name = rest.substr(1, 1);
        used = 3;
      } else {
        size_t close = rest.find('}');
        if (close == std::string_view::npos) used = 1;           // no closing brace: drop "{"
        else if (close == 1) used = 2;                          // "${}": dropped
        else name = rest.substr(1, close - 1), used = close + 1;
      }
    } else if (IsSpecialVar(rest[0])) {
      name = rest.substr(0, 1);
      used = 1;
    } else {
      size_t n = 0;
      while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
      name = rest.substr(0, n);
      used = n;
    }
    if (name.empty() && used == 0) {
      out += '$';
      continue;
    }
    if (!name.empty()) out += Getenv(name);
    i += used;
  }
  return out;
}

Result<TValue> LookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  if (rc != 0) return Error(fmt::format("lookup {}: {}", name, gai_strerror(rc)));
  std::vector<std::string> addrs;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, src, buf, sizeof buf)) {
      std::string a = buf;
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
  }
  if (addrs.empty()) return Error(fmt::format("lookup {}: no such host", name));
  // Any one of the addresses.
  return TValue::String(addrs[RandomBelow(addrs.size())]);
}

std::string UuidV4() {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(RandomBelow(256)));
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  std::string h = codec::Hex(bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

void AddSystemFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "env", {P::String}, false, [](Args a) -> Result<TValue> { return TValue::String(Getenv(a[0].as_string())); });
  Add(m, "expandenv", {P::String}, false,
      [](Args a) -> Result<TValue> { return TValue::String(ExpandEnv(a[0].as_string())); });
  Add(m, "getHostByName", {P::String}, false, [](Args a) { return LookupHost(a[0].as_string()); });
  Add(m, "uuidv4", {}, false, [](Args) -> Result<TValue> { return TValue::String(UuidV4()); });
  Add(m, "fail", {P::String}, false, [](Args a) -> Result<TValue> { return Error(a[0].as_string()); });
}

}  // namespace service::tmpl::funcs
