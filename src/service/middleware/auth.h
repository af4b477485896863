#pragma once
// AuthFilter: the request authorization middleware. For every request it
// either passes the request on to the next handler (once, returning that
// handler's result) or fails it with an HTTPError whose key is "auth":
//
//   - a call between services (one "Request-Type: service" header from a
//     peer inside auth.serviceNetworks), an exempt path or a static file
//     passes without a token; the header from any other peer counts for
//     nothing;
//   - otherwise a bearer token from the "Authorization" header (or from the
//     query parameter "token", which replaces the header) must verify with
//     the shared HMAC key (401 with the verification's text);
//   - its "id" claim names a user record in Redis, read on every request
//     (400 when it cannot be read or is not a JSON object);
//   - a super user passes, a shared account passes GET requests, anyone else
//     needs the permission the request's method and path call for (403
//     "无对应权限"). A record whose "isSuper", "isShare" or "permissions"
//     has the wrong type where it is read is refused with 403 as well.
//
//   server.Use(http::Cors(cors));
//   server.Use(http::Recover());
//   server.Use(middleware::AuthFilter());   // auth.secret and the Redis handle
#include <memory>
#include <string>

#include "service/db/redis/commands.h"
#include "service/http/exchange.h"
#include "service/middleware/networks.h"

namespace service::middleware {

struct AuthOptions {
  // The bytes of the HMAC key shared with the platform's token issuer. An
  // empty key verifies no token.
  std::string secret;
  // Where user records are read (GET of the user id); null refuses every
  // request that needs one.
  std::shared_ptr<db::redis::Commands> users;
  // Peers whose "Request-Type: service" calls need no token.
  Networks service_networks = *ParseNetworks(kDefaultServiceNetworks);
};

http::Middleware AuthFilter(AuthOptions options);

// The filter of the service application: the key from the setting
// auth.secret, the users from the process-wide Redis handle, the trusted
// networks from auth.serviceNetworks. An empty key or a list that does not
// parse ends the process with a fatal line; the key itself is never logged.
http::Middleware AuthFilter();

}  // namespace service::middleware
