#pragma once
// The HTTP server framework. Include this one header.
//
//   service::http::Server server;
//   server.Use(service::http::Cors({}));          // around every request
//   server.SetErrorHandler(service::restful::HTTPErrorHandler);
//
//   auto api = server.Group("/api");              // a route group
//   api.GET("/docs/*", ServeDocs);                 // not compressed: added first
//   api.Use(service::http::Gzip(5));               // routes added from here on
//   api.PUT("/reload", [](service::http::Exchange& x) -> service::http::Outcome {
//     x.response().Json(200, "{\"message\":\"ok\"}\n");
//     return {};                                   // success
//   });
//   api.POST("/items/:id", [](service::http::Exchange& x) -> service::http::Outcome {
//     auto id = x.request().Param("id");
//     if (id.empty()) return service::http::HttpError(400, "no id");
//     return service::Error("db down");            // becomes 400 "Bad Request"
//   });
//   api.Any("", service::http::NotFoundHandler);    // catch-all: the prefix itself
//   api.Any("/*", service::http::NotFoundHandler);  // and anything below it
//
//   server.ListenAndServe(":9000");                // blocks until Close()
//
// A handler reads x.request() (method, path, query, raw_query, headers, body,
// ContentType(), Param, QueryParam, HasQuery) and writes x.response()
// (WriteHeader, Write, Send, String, Json, NoContent, headers()). It returns
// an Outcome: {} for success, a service::Error, HttpError (the framework's
// own, status + message), or any ErrorDetail subclass (restful::HTTPError);
// the server's error handler turns a failure into the reply unless the
// handler has already written one. A route not found is HttpError(404), a
// path served only for other methods HttpError(405).
#include "service/http/address.h"
#include "service/http/exchange.h"
#include "service/http/headers.h"
#include "service/http/log.h"
#include "service/http/middleware.h"
#include "service/http/outcome.h"
#include "service/http/request.h"
#include "service/http/response.h"
#include "service/http/router.h"
#include "service/http/server.h"

namespace service::http {

// A handler that answers the framework's not-found error, for catch-all routes.
inline Outcome NotFoundHandler(Exchange&) { return NotFoundError(); }

}  // namespace service::http
