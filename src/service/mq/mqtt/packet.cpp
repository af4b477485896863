/*
 * Turns packets into bytes and received bytes back into packets. The Put and Get functions write
 * and read big-endian fields inside a body, and Encode puts the header and length in front of it.
 * On receipt, Append adds bytes to buf_ and Next takes packets out from pos_, the end of what is
 * already consumed.
 */
#include "service/mq/mqtt/packet.h"

#include <fmt/format.h>

namespace service::mq::mqtt {

std::string Encode(uint8_t header, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 5);
  out.push_back(static_cast<char>(header));
  size_t len = body.size();
  do {
    uint8_t b = len % 128;
    len /= 128;
    // Seven bits go in each byte, lowest first, and the top bit says more follow: 321 = 2 * 128 +
    // 65 becomes 0xC1 0x02.
    if (len > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (len > 0);
  out.append(body);
  return out;
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

bool GetU16(std::string_view body, size_t& at, uint16_t& v) {
  if (body.size() < 2 || at > body.size() - 2) return false;
  v = static_cast<uint16_t>((static_cast<uint8_t>(body[at]) << 8) | static_cast<uint8_t>(body[at + 1]));
  at += 2;
  return true;
}

bool GetString(std::string_view body, size_t& at, std::string& s) {
  uint16_t n = 0;
  // After GetU16 succeeds, at <= body.size(), so this subtraction cannot wrap.
  if (!GetU16(body, at, n) || n > body.size() - at) return false;
  s.assign(body.substr(at, n));
  at += n;
  return true;
}

void Framer::Append(const char* data, size_t n) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

Result<bool> Framer::Next(RawPacket& p) {
  const size_t avail = buf_.size() - pos_;
  if (avail < 2) return false;
  const auto* at = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  const uint8_t type = at[0] >> 4;
  if (type == 0 || type == 15) return Error(fmt::format("reserved packet type {}", type));
  size_t len = 0;
  size_t i = 1;
  for (size_t mult = 1;; mult *= 128, ++i) {
    if (i > 4) return Error("malformed remaining length (more than four bytes)");
    // pos_ has not moved yet, so the next call parses this header again from its start.
    if (i >= avail) return false;
    len += (at[i] & 0x7f) * mult;
    if ((at[i] & 0x80) == 0) break;
  }
  ++i;  // past the last length byte
  // Tested before waiting for the body, so an oversized packet fails on its announced length
  // alone.
  if (len > max_) {
    return Error(fmt::format("packet of {} bytes exceeds the limit of {} bytes", len, max_));
  }
  if (avail - i < len) return false;
  p.header = at[0];
  p.body.assign(buf_, pos_ + i, len);
  pos_ += i + len;
  if (pos_ == buf_.size()) {
    // An outsized packet's buffer is given back rather than kept for good.
    if (buf_.capacity() > (size_t{1} << 20)) {
      std::string().swap(buf_);
    } else {
      buf_.clear();
    }
    pos_ = 0;
  }
  return true;
}

}  // namespace service::mq::mqtt
