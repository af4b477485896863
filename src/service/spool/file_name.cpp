/*
 * Maps a gateway id byte by byte to a portable file name, replacing the tail of a long one with a
 * hash to bound the length.
 */
#include "service/spool/file_name.h"

#include <cstdint>
#include <cstdio>

namespace service::spool {
namespace {

// The longest results are 103 characters uncut (100 + ".db") and 84 when cut (64 + 1 + 16 + 3).
constexpr size_t kMaxEscaped = 100;
constexpr size_t kKeptWhenLong = 64;

bool Kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// FNV-1a, 64 bits: stable across builds and platforms, unlike std::hash.
uint64_t Hash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string FileName(std::string_view gatewayId) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(gatewayId.size());
  for (unsigned char c : gatewayId) {
    if (Kept(c)) {
      name += char(c);
    } else {
      name += '%';
      // High half first: '/' is 0x2F, so the digits are 2 and F.
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  if (name.size() > kMaxEscaped) {
    // An escape takes three characters: one starting at index 62 or 63 would be split here and is
    // dropped, while one at 61 ends at 63 and stays.
    name.resize(kKeptWhenLong);
    // Never end the kept part inside an escape.
    if (const auto pct = name.find('%', kKeptWhenLong - 2); pct != std::string::npos) name.resize(pct);
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Hash(gatewayId)));
    name += '~';
    name += hash;
  }
  name += kFileSuffix;
  return name;
}

}  // namespace service::spool
