#pragma once
// Errors are values: an empty Error means success. Result<T> carries either a
// value or an error. Nothing in this project throws across a package boundary.
#include <string>
#include <utility>
#include <variant>

namespace service {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& text() const { return text_; }
  // Wraps the error as "prefix" + text, the project's way of adding context.
  Error Wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + text());
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  bool set_ = false;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // The value built in place from args (a copy of a large record, without a
  // further move).
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace service
