// Interleaved frames: RTP and RTCP packets inside the RTSP byte stream
// (RFC 2326 section 10.12).
//
//   offset 0  1 byte   magic byte 0x24 ("$")
//   offset 1  1 byte   channel
//   offset 2  2 bytes  payload length, big-endian
//   offset 4           payload
//
// Writers keep one scratch buffer sized for their largest packet plus 4 and
// marshal each frame into it with `MarshalTo`, which never allocates.
#pragma once

#include <cstdint>
#include <span>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::base {

inline constexpr uint8_t InterleavedFrameMagicByte = 0x24;

struct InterleavedFrame {
  int Channel = 0;         // 0 to 255 on the wire
  common::Bytes Payload;   // at most 65535 bytes on the wire

  // Reads one frame; the payload is a new buffer. Fails with "invalid magic
  // byte (0x%.2x)" or the source's own error.
  [[nodiscard]] common::Status Unmarshal(common::BufferedReader& br);

  [[nodiscard]] size_t MarshalSize() const { return Payload.size() + 4; }
  // Writes the magic byte, the channel's low 8 bits, the payload length's low
  // 16 bits and the payload into `buf` of at least MarshalSize() bytes.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  [[nodiscard]] common::Bytes Marshal() const;
};

}  // namespace rivelka::base
