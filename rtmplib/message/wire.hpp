// Byte helpers of the message records (internal to the package).
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "rtmplib/rawmessage/message.hpp"

namespace marvoth::message::wire {

inline uint16_t BE16(common::ByteView b, size_t off) { return static_cast<uint16_t>((b[off] << 8) | b[off + 1]); }
inline uint32_t BE24(common::ByteView b, size_t off) {
  return (uint32_t{b[off]} << 16) | (uint32_t{b[off + 1]} << 8) | b[off + 2];
}
inline uint32_t BE32(common::ByteView b, size_t off) {
  // The casts come before the shifts: a plain byte promotes to int, and 0x80 or more shifted by 24
  // would reach its sign bit. The caller makes sure that four bytes exist from off on.
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) | b[off + 3];
}
inline void Put16(common::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// The top byte of v is dropped without an error: 0x01020304 is written as 02 03 04.
inline void Put24(common::Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void Put32(common::Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
inline void PutBytes(common::Bytes& out, common::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// A signed 24-bit count of milliseconds.
inline std::chrono::nanoseconds Signed24ms(common::ByteView b, size_t off) {
  int32_t v = static_cast<int32_t>(BE24(b, off));
  // Bit 23 is the sign, so 2^24 is taken off: FF FF FE reads as 16777214 and becomes -2 ms.
  if (v & 0x800000) v -= 0x1000000;
  return std::chrono::milliseconds(v);
}
// Whole milliseconds, truncated toward zero, as the low 24 bits.
inline void PutSigned24ms(common::Bytes& out, std::chrono::nanoseconds d) {
  // -1.5 ms becomes -1 and is written as FF FF FF. Only -8388608 to 8388607 ms survive the round
  // trip: 8388608 is written as 80 00 00 and reads back as -8388608.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  Put24(out, static_cast<uint32_t>(ms) & 0xFFFFFF);
}

inline rawmessage::Message Raw(uint8_t cs, std::chrono::nanoseconds ts, uint8_t type, uint32_t msid,
                               common::Bytes body) {
  return rawmessage::Message{cs, ts, type, msid, common::SharedBytes(std::move(body)), {}};
}

}  // namespace marvoth::message::wire
