#include "service/db/mongo/document.h"

#include <algorithm>

namespace service::db::mongo {

std::string ObjectId::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

Document::Document(std::initializer_list<Member> members) : members_(members) {}

const BsonValue* Document::find(std::string_view name) const {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.name == name; });
  return it == members_.end() ? nullptr : &it->value;
}

BsonValue* Document::find(std::string_view name) {
  return const_cast<BsonValue*>(static_cast<const Document*>(this)->find(name));
}

void Document::set(std::string_view name, BsonValue value) {
  if (BsonValue* v = find(name)) {
    *v = std::move(value);
    return;
  }
  members_.push_back(Member{std::string(name), std::move(value)});
}

void Document::append(std::string name, BsonValue value) {
  members_.push_back(Member{std::move(name), std::move(value)});
}

bool Document::erase(std::string_view name) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.name == name; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

double BsonValue::number() const {
  switch (type()) {
    case Type::Int32: return as_int32();
    case Type::Int64: return static_cast<double>(as_int64());
    case Type::Double: return as_double();
    default: return 0;
  }
}

}  // namespace service::db::mongo
