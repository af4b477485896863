#pragma once
// A Redis reply as a typed value: nil, status, error, integer, bulk string or
// array. Connection-level failures are Error values, never replies.
//
//   auto r = redis::Handle()->Do({"HGETALL", "user:1"});
//   if (!r) return r.error();
//   for (const auto& e : r->elements()) use(e.str());
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace service::db::redis {

class Reply {
 public:
  enum class Type { Nil, Status, Error, Integer, String, Array };

  Reply() = default;  // nil
  static Reply Status(std::string s) { return Reply(Type::Status, std::move(s)); }
  static Reply ErrorReply(std::string s) { return Reply(Type::Error, std::move(s)); }
  static Reply String(std::string s) { return Reply(Type::String, std::move(s)); }
  static Reply Integer(int64_t i) {
    Reply r;
    r.type_ = Type::Integer;
    r.integer_ = i;
    return r;
  }
  static Reply Array(std::vector<Reply> elements) {
    Reply r;
    r.type_ = Type::Array;
    r.elements_ = std::move(elements);
    return r;
  }

  Type type() const { return type_; }
  bool is_nil() const { return type_ == Type::Nil; }
  bool is_error() const { return type_ == Type::Error; }
  // The text of a String, Status or Error reply; empty for the others.
  const std::string& str() const& { return str_; }
  // The text moved out of a reply that is going away (a large GET value is
  // not copied).
  std::string str() && { return std::move(str_); }
  // The number of an Integer reply; 0 for the others.
  int64_t integer() const { return integer_; }
  // The elements of an Array reply; empty for the others.
  const std::vector<Reply>& elements() const { return elements_; }

  friend bool operator==(const Reply&, const Reply&) = default;
  // The connection's reader builds replies in place (connection.cpp).
  friend struct ReplyBuilder;

 private:
  Reply(Type t, std::string s) : type_(t), str_(std::move(s)) {}
  Type type_ = Type::Nil;
  std::string str_;
  int64_t integer_ = 0;
  std::vector<Reply> elements_;
};

}  // namespace service::db::redis
