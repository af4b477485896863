#pragma once
// Where a platform reply goes: the caller hands a request a DecodeTarget that
// refers to its own value, and a successful JSON reply is decoded into it.
//
// Passing no target (nullptr) is allowed everywhere: a JSON reply is then
// still parsed, so a malformed reply is still an error, and then dropped.
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "service/api/v2/xml.h"
#include "service/base/error.h"
#include "service/base/value.h"

namespace service::api::v2 {

class DecodeTarget {
 public:
  virtual ~DecodeTarget() = default;
  // Decodes one JSON reply body into the caller's value. On an error the
  // value may be left unchanged or partly written.
  virtual Error Decode(std::string_view json_body) = 0;
  // Decodes one XML reply body. A target without an XML form of its own takes
  // nothing from it, as Go's decoder leaves an any-value alone; the body must
  // still be well-formed.
  virtual Error DecodeXml(std::string_view xml_body) { return ParseXml(xml_body).error(); }
};

// Parses the body as JSON and drops it; what a request does without a target.
Error DecodeAndDrop(std::string_view json_body);

// The any-value target: the reply as a service::Value (maps, lists, ...).
class ValueTarget final : public DecodeTarget {
 public:
  explicit ValueTarget(Value& out) : out_(out) {}
  Error Decode(std::string_view json_body) override;

 private:
  Value& out_;
};

// A record target: the body goes to the record's own decoder, one that reads
// JSON text (as the records modules provide: Result<T>(std::string_view)).
// Works for lists of records alike, e.g. RecordTarget<std::vector<Gateway>>.
// The XML form, when given, reads the reply's root element; for a list that
// is one more record after those already there, as Go's decoder appends.
template <class T>
class RecordTarget final : public DecodeTarget {
 public:
  using DecodeFn = std::function<Result<T>(std::string_view json_body)>;
  using XmlDecodeFn = std::function<Error(const XmlElement& root, T& out)>;
  RecordTarget(T& out, DecodeFn decode, XmlDecodeFn decode_xml = nullptr)
      : out_(out), decode_(std::move(decode)), decode_xml_(std::move(decode_xml)) {}

  Error Decode(std::string_view json_body) override {
    auto record = decode_(json_body);
    if (!record) return record.error();
    out_ = std::move(record).value();
    return Error();
  }

  Error DecodeXml(std::string_view xml_body) override {
    auto root = ParseXml(xml_body);
    if (!root) return root.error();
    return decode_xml_ ? decode_xml_(*root, out_) : Error();
  }

 private:
  T& out_;
  DecodeFn decode_;
  XmlDecodeFn decode_xml_;
};

// A list target over parsed values: the body must be a JSON list (or null,
// which empties the list); each entry is decoded by the element function. Nothing is written
// unless every entry decodes.
template <class T>
class ListTarget final : public DecodeTarget {
 public:
  using DecodeFn = std::function<Result<T>(const Value&)>;
  ListTarget(std::vector<T>& out, DecodeFn decode) : out_(out), decode_(std::move(decode)) {}

  Error Decode(std::string_view json_body) override;

 private:
  std::vector<T>& out_;
  DecodeFn decode_;
};

// A target for a caller with a decoder of its own that reads the raw text.
class TextDecodeTarget final : public DecodeTarget {
 public:
  explicit TextDecodeTarget(std::function<Error(std::string_view)> decode)
      : decode_(std::move(decode)) {}
  Error Decode(std::string_view json_body) override { return decode_(json_body); }

 private:
  std::function<Error(std::string_view)> decode_;
};

// Parses a reply body; the single place replies meet the JSON parser.
Result<Value> ParseBody(std::string_view json_body);

template <class T>
Error ListTarget<T>::Decode(std::string_view json_body) {
  auto parsed = ParseBody(json_body);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) {
    out_.clear();
    return Error();
  }
  if (!parsed->is_list()) return Error("json: cannot decode a non-list reply into a list");
  std::vector<T> items;
  items.reserve(parsed->as_list().size());
  for (const auto& entry : parsed->as_list()) {
    auto item = decode_(entry);
    if (!item) return item.error();
    items.push_back(std::move(item).value());
  }
  out_ = std::move(items);
  return Error();
}

}  // namespace service::api::v2
