#include "service/middleware/auth.h"

#include <optional>

#include "service/config/config.h"
#include "service/db/redis/redis.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/middleware/rules.h"
#include "service/restful-api/http_error.h"
#include "service/token/token.h"

namespace service::middleware {
namespace {

constexpr std::string_view kForbidden = "无对应权限";

http::Outcome Fail(int code, std::string message) { return restful::NewHTTPError(code, "auth", std::move(message)); }

// The filter's fixed state, shared by every request.
struct Filter {
  token::Verifier verifier;
  std::shared_ptr<db::redis::Commands> users;
  Networks service_networks;

  http::Outcome Run(const http::HandlerFunc& next, http::Exchange& x) const;
};

// Exactly one "Request-Type" header, with exactly the value "service".
bool IsServiceCall(const http::Headers& headers) {
  int count = 0;
  bool service = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!http::EqualFold(name, "Request-Type")) continue;
    ++count;
    service = value == "service";
  }
  return count == 1 && service;
}

// The token of an "Authorization" value, a "Bearer " prefix (any case) dropped.
std::string_view BearerToken(std::string_view value) {
  constexpr std::string_view kPrefix = "BEARER ";
  if (value.size() < kPrefix.size()) return value;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = value[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return value;
  }
  return value.substr(kPrefix.size());
}

// A flag of the user record: nullopt when absent or not a boolean.
std::optional<bool> Flag(const Value& user, std::string_view name) {
  const Value* v = user.find(name);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// The user's "permissions" holds `required`; nullopt when it is not a list of texts.
std::optional<bool> Holds(const Value& user, std::string_view required) {
  const Value* v = user.find("permissions");
  if (v == nullptr || !v->is_list()) return std::nullopt;
  bool found = false;
  for (const Value& p : v->as_list()) {
    if (!p.is_string()) return std::nullopt;
    found = found || p.as_string() == required;
  }
  return found;
}

http::Outcome Filter::Run(const http::HandlerFunc& next, http::Exchange& x) const {
  http::Request& request = x.request();

  // 1. A token in the query replaces the header, for later handlers too.
  if (auto query_token = request.QueryParam("token"); query_token && !query_token->empty()) {
    request.headers.Set("Authorization", *query_token);
  }
  // 2. Calls between the platform's services, from their own networks only:
  //    anyone else could send the header.
  if (IsServiceCall(request.headers) && service_networks.Contains(request.remote_address)) return next(x);
  // 3. Public paths and static files.
  if (IsExemptPath(request.path)) return next(x);

  // 4. The token.
  const std::string_view compact = BearerToken(request.headers.Get("Authorization"));
  if (compact.empty()) return Fail(401, "no token present in request");
  auto token = verifier.Verify(compact);
  if (!token) return Fail(401, token.error().text());
  if (!token->valid) return Fail(401, "权限验证,令牌无效");

  // 5, 6. The user record, read afresh on every request.
  const Value* id = token->claims.find("id");
  const std::string user_id = id != nullptr && id->is_string() ? id->as_string() : std::string();
  if (!users) return Fail(400, "redis: client is not enabled");
  auto record = users->Get(user_id);
  if (!record) return Fail(400, record.error().text());
  auto user = json::Parse(*record);
  if (!user) return Fail(400, user.error().text());
  if (!user->is_map()) return Fail(400, "cannot decode the user record: not a JSON object");

  // 7. Super users and shared accounts; a flag of the wrong type never passes.
  const auto super_user = Flag(*user, "isSuper");
  if (!super_user) return Fail(403, std::string(kForbidden));
  if (*super_user) return next(x);
  const auto shared = Flag(*user, "isShare");
  if (!shared) return Fail(403, std::string(kForbidden));
  if (*shared && request.method == "GET") return next(x);

  // 8. Paths no ordinary user may use.
  if (request.path.find("/core/configDb/") != std::string::npos) return Fail(403, std::string(kForbidden));

  // 9-11. The permission the method and path call for.
  const auto segments = PathSegments(request.path);
  if (segments.size() < 2) return Fail(400, "权限验证,URI无效");
  const std::string required = RequiredPermission(request.method, segments);
  const auto holds = Holds(*user, required);
  if (holds && *holds) return next(x);
  // 12.
  return Fail(403, std::string(kForbidden));
}

}  // namespace

http::Middleware AuthFilter(AuthOptions options) {
  auto filter = std::make_shared<const Filter>(
      Filter{token::Verifier(options.secret), std::move(options.users), std::move(options.service_networks)});
  return [filter](http::HandlerFunc next) -> http::HandlerFunc {
    return [filter, next = std::move(next)](http::Exchange& x) { return filter->Run(next, x); };
  };
}

http::Middleware AuthFilter() {
  AuthOptions options;
  options.secret = config::GetString("auth.secret");
  if (options.secret.empty()) {
    logger::Fatal("权限验证密钥为空: 开启 auth.middleware 时必须设置 auth.secret (环境变量 AUTH.SECRET)");
  }
  auto networks = ParseNetworks(config::GetString("auth.serviceNetworks"));
  if (!networks) logger::Fatal("权限验证: auth.serviceNetworks 无效, " + networks.error().text());
  options.service_networks = std::move(*networks);
  options.users = db::redis::Handle();
  if (!options.users) {
    logger::Error("权限验证: redis.enable 未开启, 需要读取用户记录的请求都将被拒绝");
  }
  return AuthFilter(std::move(options));
}

}  // namespace service::middleware
