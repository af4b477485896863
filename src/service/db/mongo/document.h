#pragma once
// BSON documents as plain C++ values: what the MongoDB client hands out and
// takes in. Members keep their order; embedded documents are Documents and
// arrays are Arrays, object ids stay ObjectIds and dates DateTimes, so a
// caller can tell an object id from a text before converting the document to
// the project's JSON value type (ToValue in value.h).
//
//   Document match{{"$match", Document{{"uid", "n1"}, {"model", ObjectId::FromHex(hex).value()}}}};
//   Array pipeline{match, Document{{"$limit", 10}}};
//   if (const BsonValue* id = doc.find("_id"); id && id->is_object_id()) use(id->as_object_id().Hex());
//   doc.set("id", *id);   // replaces "id" or appends it
//   doc.erase("_id");
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace service::db::mongo {

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  static std::optional<ObjectId> FromHex(std::string_view hex);
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// Milliseconds since the Unix epoch, UTC.
struct DateTime {
  int64_t millis = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Timestamp {
  uint32_t seconds = 0;
  uint32_t increment = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Binary {
  uint8_t subtype = 0;
  std::string data;
  friend bool operator==(const Binary&, const Binary&) = default;
};

// Kept as its text form ("1.5E+3").
struct Decimal128 {
  std::string text;
  friend bool operator==(const Decimal128&, const Decimal128&) = default;
};

struct Regex {
  std::string pattern;
  std::string options;
  friend bool operator==(const Regex&, const Regex&) = default;
};

class BsonValue;
struct Member;
using Array = std::vector<BsonValue>;

class Document {
 public:
  Document() = default;
  Document(std::initializer_list<Member> members);

  // The value of the first member of that name, or nullptr.
  const BsonValue* find(std::string_view name) const;
  BsonValue* find(std::string_view name);
  // Replaces the value of the member of that name, or appends the member.
  void set(std::string_view name, BsonValue value);
  // Appends without looking for an existing member of the name.
  void append(std::string name, BsonValue value);
  // Removes the member of that name; false when there was none.
  bool erase(std::string_view name);

  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }

  friend bool operator==(const Document& a, const Document& b);

 private:
  std::vector<Member> members_;
};

class BsonValue {
 public:
  // JavaScript code and symbols arrive as String; undefined, min key, max key
  // and database pointers as Null.
  enum class Type {
    Null, Bool, Int32, Int64, Double, String, ObjectId, DateTime, Timestamp, Binary, Decimal128, Regex,
    Document, Array
  };

  BsonValue() = default;
  BsonValue(std::nullptr_t) {}                              // NOLINT
  BsonValue(bool b) : v_(b) {}                              // NOLINT
  BsonValue(int32_t i) : v_(i) {}                           // NOLINT
  BsonValue(int64_t i) : v_(i) {}                           // NOLINT
  BsonValue(long long i) : v_(static_cast<int64_t>(i)) {}   // NOLINT
  BsonValue(double d) : v_(d) {}                            // NOLINT
  BsonValue(const char* s) : v_(std::string(s)) {}          // NOLINT
  BsonValue(std::string s) : v_(std::move(s)) {}            // NOLINT
  BsonValue(std::string_view s) : v_(std::string(s)) {}     // NOLINT
  BsonValue(ObjectId o) : v_(o) {}                          // NOLINT
  BsonValue(DateTime d) : v_(d) {}                          // NOLINT
  BsonValue(Timestamp t) : v_(t) {}                         // NOLINT
  BsonValue(Binary b) : v_(std::move(b)) {}                 // NOLINT
  BsonValue(Decimal128 d) : v_(std::move(d)) {}             // NOLINT
  BsonValue(Regex r) : v_(std::move(r)) {}                  // NOLINT
  BsonValue(Document d) : v_(std::move(d)) {}               // NOLINT
  BsonValue(Array a) : v_(std::move(a)) {}                  // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_object_id() const { return type() == Type::ObjectId; }
  bool is_document() const { return type() == Type::Document; }
  bool is_array() const { return type() == Type::Array; }
  bool is_string() const { return type() == Type::String; }
  // Int32, Int64 or Double.
  bool is_number() const { return type() == Type::Int32 || type() == Type::Int64 || type() == Type::Double; }

  // Accessors; calling one for another type is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  int32_t as_int32() const { return std::get<int32_t>(v_); }
  int64_t as_int64() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Any number as a double.
  double number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const ObjectId& as_object_id() const { return std::get<ObjectId>(v_); }
  const DateTime& as_date_time() const { return std::get<DateTime>(v_); }
  const Timestamp& as_timestamp() const { return std::get<Timestamp>(v_); }
  const Binary& as_binary() const { return std::get<Binary>(v_); }
  const Decimal128& as_decimal128() const { return std::get<Decimal128>(v_); }
  const Regex& as_regex() const { return std::get<Regex>(v_); }
  const Document& as_document() const { return std::get<Document>(v_); }
  Document& as_document() { return std::get<Document>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }

  friend bool operator==(const BsonValue& a, const BsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, ObjectId, DateTime, Timestamp, Binary,
               Decimal128, Regex, Document, Array>
      v_;
};

struct Member {
  std::string name;
  BsonValue value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline bool operator==(const Document& a, const Document& b) { return a.members_ == b.members_; }

}  // namespace service::db::mongo
