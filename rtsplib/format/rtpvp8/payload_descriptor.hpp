// The VP8 payload descriptor (RFC 7741 section 4.2): the bytes at the start
// of every VP8 RTP payload, before the piece of the frame.
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |X|R|N|S|R| PID |  required
//       +-+-+-+-+-+-+-+-+
//   X:  |I|L|T|K| RSV   |  when X
//       +-+-+-+-+-+-+-+-+
//   I:  |M| PictureID   |  when I; a second byte of PictureID when M
//       +-+-+-+-+-+-+-+-+
//   L:  |   TL0PICIDX   |  when L
//       +-+-+-+-+-+-+-+-+
//  T/K: |TID|Y| KEYIDX  |  when T or K
//       +-+-+-+-+-+-+-+-+
//
//   rtpvp8::PayloadDescriptor d;
//   auto n = d.Unmarshal(payload);   // the descriptor's size in bytes
//   if (!n) ...                      // "packet is not large enough"
//   auto data = payload.subspan(*n);
//
// Reserved bits are written as 0 and ignored when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtpvp8 {

struct PayloadDescriptor {
  bool X = false;          // the extension byte follows; also written when any of I, L, T, K is set
  bool N = false;          // non-reference frame
  bool S = false;          // start of a VP8 partition
  uint8_t PID = 0;         // partition index, 3 bits
  bool I = false;          // PictureID present
  bool L = false;          // TL0PICIDX present
  bool T = false;          // TID and Y present
  bool K = false;          // KEYIDX present
  bool M = false;          // PictureID has 15 bits rather than 7
  uint16_t PictureID = 0;  // 7 or 15 bits
  uint8_t TL0PICIDX = 0;
  uint8_t TID = 0;     // temporal layer index, 2 bits
  bool Y = false;      // layer sync
  uint8_t KEYIDX = 0;  // temporal key frame index, 5 bits

  // Fills the descriptor from the start of a payload and returns its size in
  // bytes (the frame data begins there). Fails with "packet is not large
  // enough" when the payload ends inside the descriptor.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView payload);

  [[nodiscard]] size_t MarshalSize() const;
  // Writes the descriptor into buf, which holds at least MarshalSize()
  // bytes, and returns the count of bytes written. Fields are cut to their
  // bit widths.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  [[nodiscard]] common::Bytes Marshal() const;
};

}  // namespace rivelka::format::rtpvp8
