#include "service/db/mongo/uri.h"

#include "service/base/host_port.h"

namespace service::db::mongo {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string ConnectionString(std::string_view user, std::string_view password, std::string_view host,
                             int64_t port, std::string_view auth_db) {
  std::string out = "mongodb://";
  if (!user.empty() || !password.empty()) {
    out += PercentEncode(user) + ":" + PercentEncode(password) + "@";
  }
  out += JoinHostPort(host, port);
  out += "/";
  out += auth_db;
  return out;
}

}  // namespace service::db::mongo
