#pragma once
// Cluster key slots: CRC16 (XMODEM) of the key modulo 16384, hashing only the
// part between the first "{" and the next "}" when that part is not empty
// (a hash tag), so "{user1}.a" and "{user1}.b" share a slot.
//
//   uint16_t s = KeySlot("{user1}.following");        // == KeySlot("user1")
//   auto i = FirstKeyIndex({"EVAL", "...", "1", "k"}); // 3
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::db::redis {

inline constexpr int kSlotCount = 16384;

uint16_t Crc16(std::string_view data);
uint16_t KeySlot(std::string_view key);

// The position of the word that decides a command's slot, or nothing for a
// command without keys (PING, INFO, ...), which any node may serve. Most
// commands take their first key right after the name; EVAL-like commands
// after the key count, XREAD-like ones after STREAMS.
std::optional<size_t> FirstKeyIndex(const std::vector<std::string>& args);

}  // namespace service::db::redis
