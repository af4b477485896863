#pragma once
// One request in flight: the request, the reply being built, and the way back
// to the server's error handler. Handlers and middleware are plain functions
// of an Exchange.
#include <functional>

#include "service/http/outcome.h"
#include "service/http/request.h"
#include "service/http/response.h"

namespace service::http {

class Exchange;
using HandlerFunc = std::function<Outcome(Exchange&)>;
// Middleware wraps the next handler into a new one.
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;
// Turns a failure into the reply; must not fail itself.
using ErrorHandler = std::function<void(const Outcome& error, Exchange& exchange)>;

class Exchange {
 public:
  Exchange(Request& request, Response& response, const ErrorHandler& on_error)
      : request_(request), response_(response), on_error_(on_error) {}

  Request& request() { return request_; }
  Response& response() { return response_; }

  // Answers the failure through the server's error handler now (used by
  // middleware that must reply itself, such as panic recovery).
  void HandleError(const Outcome& error) {
    if (error && on_error_) on_error_(error, *this);
  }

 private:
  Request& request_;
  Response& response_;
  const ErrorHandler& on_error_;
};

}  // namespace service::http
