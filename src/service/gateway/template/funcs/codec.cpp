/*
 * Turns bytes into base64, base32 or lower-case hex text, and the first two back into bytes. Both
 * decoders run through one group decoder and differ only in group length, bits per character,
 * lookup table and the counts of data characters a padded group may hold. Encoders and decoders
 * share the alphabet constants, so a character's position is its value in both directions. Each
 * lookup table is built once, on the first decode of its kind.
 */
#include "service/gateway/template/funcs/codec.h"

#include <array>
#include <cstdint>

namespace service::tmpl::funcs::codec {
namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Inverts an alphabet: the index is a character's byte value, the entry its digit value, or -1
// outside the alphabet. With kB64, 'A' gives 0 and '/' gives 63. '=' stays -1, which is what sends
// DecodeGroups to its padding test.
std::array<int, 256> Table(std::string_view alphabet) {
  std::array<int, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes groups of `group` characters of `bits` bits each, with '=' padding
// completing the last group. `data_counts` are the valid counts of data
// characters in a padded last group.
service::Result<std::string> DecodeGroups(std::string_view in, const std::array<int, 256>& table, size_t group,
                                          int bits, std::string_view data_counts, std::string_view name) {
  auto corrupt = [&](size_t at) {
    return service::Error("illegal " + std::string(name) + " data at input byte " + std::to_string(at));
  };
  std::string out;
  size_t i = 0;
  while (true) {
    uint64_t acc = 0;
    size_t n = 0;        // data characters in this group
    while (n < group) {
      if (i == in.size()) {
        // Unpadded input may end only between groups, so empty input, or line breaks alone,
        // decodes to an empty string.
        if (n == 0) return out;
        return corrupt(i - n);
      }
      char c = in[i++];
      if (IsLineBreak(c)) continue;
      int v = table[static_cast<unsigned char>(c)];
      if (v >= 0) {
        acc = (acc << bits) | static_cast<uint64_t>(v);
        ++n;
        continue;
      }
      if (c != '=') return corrupt(i - 1);
      // Padding: the group must hold a valid count of data characters and be
      // filled up with '=' to its full length; nothing may follow.
      if (data_counts.find(static_cast<char>('0' + n)) == std::string_view::npos) return corrupt(i - 1);
      size_t pads = 1;
      while (n + pads < group) {
        while (i < in.size() && IsLineBreak(in[i])) ++i;
        if (i == in.size()) return corrupt(in.size());
        if (in[i] != '=') return corrupt(i - 1);
        ++i;
        ++pads;
      }
      while (i < in.size() && IsLineBreak(in[i])) ++i;
      if (i < in.size()) return corrupt(i);
      size_t total_bits = n * static_cast<size_t>(bits);
      // Moves the data to where a full group would have it, so bytes are cut from the top as
      // below. "TQ==" gives n = 2 and acc = 19 * 64 + 16 = 1232; after a shift by 12 the first of
      // three byte positions holds 77, 'M', and 12 / 8 = 1 byte is written.
      acc <<= (group - n) * static_cast<size_t>(bits);
      size_t bytes = total_bits / 8;
      size_t all = group * static_cast<size_t>(bits) / 8;
      for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((acc >> (8 * (all - 1 - k))) & 0xFF));
      return out;
    }
    size_t all = group * static_cast<size_t>(bits) / 8;
    for (size_t k = 0; k < all; ++k) out.push_back(static_cast<char>((acc >> (8 * (all - 1 - k))) & 0xFF));
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte gives two characters and "==", two give three and "=". "Ma" becomes "TWE=".
  if (rest) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

service::Result<std::string> Base64Decode(std::string_view text) {
  static const auto table = Table(kB64);
  return DecodeGroups(text, table, 4, 6, "23", "base64");
}

std::string Base32Encode(std::string_view data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 5) {
    size_t n = std::min<size_t>(5, data.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
    // Indexed by the bytes in the group: n bytes need 8n / 5 characters, rounded up. One byte
    // fills two, so "f" becomes "MY" and six '='.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) out.push_back(k < kChars[n] ? kB32[(v >> (35 - 5 * k)) & 31] : '=');
  }
  return out;
}

service::Result<std::string> Base32Decode(std::string_view text) {
  static const auto table = Table(kB32);
  // 2, 4, 5 or 7 characters carry 1, 2, 3 or 4 whole bytes. Counts of 1, 3 and 6 are refused: they
  // complete no byte beyond what a shorter group holds.
  return DecodeGroups(text, table, 8, 5, "2457", "base32");
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps b >> 4 within 0 to 15 for bytes above 0x7F.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace service::tmpl::funcs::codec
