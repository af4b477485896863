/*
 * Converts bytes to URL-safe base64 text and back, using one alphabet and a reverse table built
 * from it at compile time. Encoding works in groups of three bytes, while decoding feeds letters
 * through a small bit buffer and stops at the first illegal one.
 */
#include "service/token/base64url.h"

#include <array>
#include <cstdint>

namespace service::token {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

Error Illegal(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Four thirds of the size, rounded up: 2 bytes give (8 + 2) / 3 = 3 letters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned char casts, a negative char would sign-extend and push the index past
    // the alphabet. "hi?" is 0x68693F, giving indices 26, 6, 36, 63: "aGk_".
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte makes two letters and two make three, with the unused low bits zero: "h"
  // becomes "aA".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int held = 0;  // bits held in `bits`
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return Illegal(i);
    // Bytes already written are not cleared; they shift out of the top, and only the low `held`
    // bits count.
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // One letter alone carries no whole byte; the bits left over must be zero.
  if (text.size() % 4 == 1) return Illegal(text.size() - 1);
  // "aGk" leaves two zero bits and decodes to "hi"; "aGl" leaves 01 and is refused at byte 2.
  // Empty text passes both checks, so size() - 1 cannot wrap.
  if ((bits & ((1u << held) - 1)) != 0) return Illegal(text.size() - 1);
  return out;
}

}  // namespace service::token
