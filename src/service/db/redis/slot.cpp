/*
 * Works out which cluster slot a command belongs to. FirstKeyIndex finds the word that carries the
 * key; KeySlot hashes such a word, or its hash tag, with Crc16 and reduces the result to 0..16383.
 * Crc16 goes a byte at a time over a table built at compile time.
 */
#include "service/db/redis/slot.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace service::db::redis {
namespace {

// Entry i is the CRC of the single byte i. For i = 1, seven shifts take 0x0100 to 0x8000; the
// eighth drops the top bit and xors, giving 0x1021.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    t[i] = crc;
  }
  return t;
}
constexpr auto kTable = MakeTable();

std::string Upper(std::string_view s) {
  std::string out(s);
  // The inner cast matters: toupper is undefined for the negative values a signed char can hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsKeyless(const std::string& name) {
  static constexpr std::string_view kKeyless[] = {
      "ACL",   "AUTH",      "BGREWRITEAOF", "BGSAVE", "CLIENT", "CLUSTER",   "COMMAND",  "CONFIG",
      "DBSIZE", "ECHO",     "FLUSHALL",     "FLUSHDB", "FUNCTION", "HELLO",  "INFO",     "LASTSAVE",
      "LATENCY", "LOLWUT",  "MEMORY",       "MODULE", "MONITOR", "PING",     "PSUBSCRIBE", "PUBLISH",
      "PUBSUB", "PUNSUBSCRIBE", "QUIT",     "RANDOMKEY", "READONLY", "READWRITE", "ROLE", "SAVE",
      "SCRIPT", "SELECT",   "SLOWLOG",      "SUBSCRIBE", "SWAPDB", "TIME",     "UNSUBSCRIBE", "WAIT"};
  return std::find(std::begin(kKeyless), std::end(kKeyless), name) != std::end(kKeyless);
}

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

uint16_t KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // "a{b}c" has open 1 and close 3, so "b" is hashed; "{}x" has close = open + 1 and is hashed
    // whole.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) % kSlotCount;
}

std::optional<size_t> FirstKeyIndex(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string name = Upper(args[0]);
  if (IsKeyless(name)) return std::nullopt;
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL" ||
      name == "FCALL_RO") {
    // Word 2 is the key count; after "0" the remaining words are plain arguments.
    if (args.size() < 4 || args[2] == "0") return std::nullopt;
    return 3;
  }
  if (name == "XREAD" || name == "XREADGROUP") {
    // The bound guarantees a word after STREAMS: XREAD COUNT 2 STREAMS s 0 matches at 3 and
    // returns 4.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (Upper(args[i]) == "STREAMS") return i + 1;
    }
    return std::nullopt;
  }
  return 1;
}

}  // namespace service::db::redis
