#pragma once
// MQTT 3.1.1 packets on the wire: what Session sends, and the splitting of
// what the broker sends into packets, bounded.
//
//   Framer in(max_packet_bytes);
//   in.Append(data, n);                        // what recv() returned
//   RawPacket p;
//   while (auto more = in.Next(p)) {           // Result<bool>: error on bad framing
//     if (!*more) break;                       // needs more bytes
//     Handle(p.type(), p.flags(), p.body);
//   }
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace service::mq::mqtt {

// Control packet types.
enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the protocol can express (four bytes).
inline constexpr size_t kProtocolMaxPacket = 268'435'455;

// A whole packet: the first byte of its fixed header and its body.
struct RawPacket {
  uint8_t header = 0;
  std::string body;
  uint8_t type() const { return header >> 4; }
  uint8_t flags() const { return header & 0x0f; }
};

// A packet ready to send: fixed header (type and flags in `header`), the
// remaining length, then body.
std::string Encode(uint8_t header, std::string_view body);
void PutU16(std::string& out, uint16_t v);
// A length-prefixed UTF-8 string; the caller keeps it within 65,535 bytes.
void PutString(std::string& out, std::string_view s);

// Reads a length-prefixed string or a 16-bit number from body at `at`; false
// when the body ends first.
bool GetU16(std::string_view body, size_t& at, uint16_t& v);
bool GetString(std::string_view body, size_t& at, std::string& s);

// Splits a byte stream into packets. It holds at most one packet plus the
// bytes of the last Append: a body is never reserved ahead of its bytes, so a
// broker that announces a large packet and sends nothing costs nothing.
class Framer {
 public:
  explicit Framer(size_t max_packet_bytes) : max_(max_packet_bytes) {}
  void Append(const char* data, size_t n);
  // Takes the next whole packet into p: true when there was one, false when
  // more bytes are needed, an error when the stream breaks the framing (a
  // remaining length over four bytes, a packet over the limit, a reserved
  // type). After an error the stream is unusable.
  Result<bool> Next(RawPacket& p);
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace service::mq::mqtt
