/*
 * Reads the one-byte OBU header and converts LEB128 numbers to and from bytes. The size count and
 * the writer both take groups of 7 bits until nothing remains, so they agree on the length.
 */
#include "medialib/codecs/av1/obu.hpp"

namespace pelkora::av1 {

common::Status OBUHeader::Unmarshal(common::ByteView buf) {
  if (buf.empty()) return common::Fail("not enough bytes");
  const uint8_t b = buf[0];
  if ((b & 0x80) != 0) return common::Fail("forbidden bit is set");
  if ((b & 0x04) != 0) return common::Fail("extension flag is not supported yet");
  // Assigned after both checks, so a refused header leaves the record unchanged.
  Type = TypeOf(b);
  HasSize = (b & 0x02) != 0;
  return common::Ok();
}

common::Result<size_t> LEB128::Unmarshal(common::ByteView buf) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= buf.size()) return common::Fail("not enough bytes");
    const uint8_t b = buf[i];
    // Groups past the fifth fall outside 32 bits; the fifth keeps 4 of its bits.
    if (i < 5) value |= uint64_t{b & 0x7Fu} << (7 * i);
    // A clear top bit ends the number: 0x80 0x01 is 0 + (1 << 7) = 128, two bytes read.
    if ((b & 0x80) == 0) {
      Value = static_cast<uint32_t>(value);
      return i + 1;
    }
  }
  Value = static_cast<uint32_t>(value);
  return size_t{8};
}

size_t LEB128::MarshalSize() const {
  size_t n = 1;
  // Starts at 1 because zero still takes a byte.
  for (uint32_t v = Value >> 7; v != 0; v >>= 7) ++n;
  return n;
}

size_t LEB128::MarshalTo(std::span<uint8_t> buf) const {
  uint32_t v = Value;
  size_t n = 0;
  while (true) {
    const auto group = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    if (v == 0) {
      buf[n++] = group;
      return n;
    }
    buf[n++] = group | 0x80;
  }
}

}  // namespace pelkora::av1
