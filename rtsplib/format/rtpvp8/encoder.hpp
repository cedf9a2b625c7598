// The VP8 RTP packetiser (RFC 7741).
//
// A frame is cut into pieces of at most `PayloadMaxSize` - 1 bytes, each
// behind a one-byte payload descriptor: 0x10 (S, partition index 0) on the
// first packet, 0x00 on the others; no picture ID, no layer fields. Only the
// last packet of the frame has the marker bit. Timestamps are 0: the caller
// adds the frame's RTP time.
//
//   rtpvp8::Encoder enc;
//   enc.PayloadType = 96;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(frame);
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"
#include "rtsplib/format/rtpvp8/rtpvp8.hpp"

namespace rivelka::format::rtpvp8 {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one frame; never fails once initialised. The frame is
  // copied. An empty frame carries nothing and gives no packets. A
  // `PayloadMaxSize` below 2 leaves no room for data: one byte per packet.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(common::ByteView frame);
};

}  // namespace rivelka::format::rtpvp8
