#pragma once
// What a handler or middleware returns: success, or a failure that the
// server's error handler turns into the reply. A failure carries a detail
// object whose type tells the error handler what kind of error it is
// (a plain service::Error, the framework's HttpError, or a caller's own type
// such as restful::HTTPError).
#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include "service/base/error.h"

namespace service::http {

class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

// A plain error with no HTTP meaning of its own.
class PlainError final : public ErrorDetail {
 public:
  explicit PlainError(service::Error error) : error_(std::move(error)) {}
  std::string Text() const override { return error_.text(); }
  const service::Error& error() const { return error_; }

 private:
  service::Error error_;
};

class Outcome {
 public:
  Outcome() = default;
  // An empty Error is success; any other is a plain failure.
  Outcome(const service::Error& error)  // NOLINT: handlers return Errors directly
      : detail_(error ? std::make_shared<const PlainError>(error) : nullptr) {}
  template <std::derived_from<ErrorDetail> D>
  Outcome(D detail)  // NOLINT: handlers return typed errors directly
      : detail_(std::make_shared<const D>(std::move(detail))) {}

  bool ok() const { return detail_ == nullptr; }
  // True when this is a failure, as with service::Error.
  explicit operator bool() const { return !ok(); }
  std::string text() const { return detail_ ? detail_->Text() : std::string(); }

  // The detail as the given type, or nullptr when it is another kind.
  template <std::derived_from<ErrorDetail> D>
  const D* As() const {
    return dynamic_cast<const D*>(detail_.get());
  }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view StatusText(int code);

// An error of the framework itself: a status and a message, optionally with
// the error that caused it. Its text is "code=%d, message=%s" plus
// ", internal=%s" when it has a cause.
class HttpError final : public ErrorDetail {
 public:
  // An empty message takes the status's reason phrase.
  explicit HttpError(int code, std::string message = {}, service::Error internal = {});
  std::string Text() const override;

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const service::Error& internal() const { return internal_; }

 private:
  int code_;
  std::string message_;
  service::Error internal_;
};

inline HttpError NotFoundError() { return HttpError(404); }
inline HttpError MethodNotAllowedError() { return HttpError(405); }

}  // namespace service::http
