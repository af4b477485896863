#pragma once
// The body of a platform request. A map or a list is sent as JSON (with
// "<" ">" "&" escaped), text and bytes unchanged, an already encoded record as
// its JSON text; a number or a boolean cannot be a body and fails the request
// before anything is sent. A default Body (or a null value) sends no body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/base/value.h"

namespace service::api::v2 {

class Body {
 public:
  Body() = default;
  Body(std::nullptr_t) {}                                   // NOLINT
  Body(Value value) : value_(std::move(value)) {}           // NOLINT
  Body(ValueMap map) : value_(std::move(map)) {}            // NOLINT
  Body(ValueList list) : value_(std::move(list)) {}         // NOLINT
  Body(const char* text) : raw_(std::string(text)) {}       // NOLINT
  Body(std::string text) : raw_(std::move(text)) {}         // NOLINT
  Body(std::string_view text) : raw_(std::string(text)) {}  // NOLINT
  Body(std::span<const std::uint8_t> bytes)                 // NOLINT
      : raw_(std::string(bytes.begin(), bytes.end())) {}
  Body(const std::vector<std::uint8_t>& bytes)  // NOLINT
      : raw_(std::string(bytes.begin(), bytes.end())) {}

  // A record its own encoder has already written as JSON.
  static Body EncodedJson(std::string json) {
    Body b;
    b.raw_ = std::move(json);
    return b;
  }

  // The bytes to send; nullopt for no body; an error for a value that cannot
  // be a body.
  Result<std::optional<std::string>> Render() const;

 private:
  Value value_;
  std::optional<std::string> raw_;
};

}  // namespace service::api::v2
