#pragma once
// The reply a handler builds. It is buffered and sent when the request's
// handler chain has returned; "committed" marks that a handler has written
// its status, after which the error handler leaves the reply alone.
#include <string>
#include <string_view>

#include "service/http/headers.h"

namespace service::http {

class Response {
 public:
  int status() const { return status_; }
  bool committed() const { return committed_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

  // Writes the status; later calls keep the first status.
  void WriteHeader(int status);
  // Appends to the body, writing status 200 first if none was written.
  void Write(std::string_view bytes);
  // Status plus body under the content type (kept when one is already set).
  void Send(int status, std::string_view content_type, std::string_view body);
  // A text reply as "text/plain; charset=UTF-8".
  void String(int status, std::string_view text) { Send(status, "text/plain; charset=UTF-8", text); }
  // A JSON text as "application/json; charset=UTF-8".
  void Json(int status, std::string_view json_text) {
    Send(status, "application/json; charset=UTF-8", json_text);
  }
  void NoContent(int status) { WriteHeader(status); }

  // For middleware that rewrites the finished body (compression).
  std::string& mutable_body() { return body_; }

 private:
  int status_ = 200;
  bool committed_ = false;
  Headers headers_;
  std::string body_;
};

}  // namespace service::http
