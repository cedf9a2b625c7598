// The VP8 RTP depacketiser (RFC 7741).
//
// A frame begins at a packet whose descriptor has S set and partition index
// 0, goes on with packets of consecutive sequence numbers and ends at the
// packet with the marker bit (the marker alone ends a frame). Answers and
// buffers are those of rtppayload::DescribedFrames, with this package's
// sentinels (ErrMorePacketsNeeded, ErrNonStartingPacketAndNoPrevious: both
// "nothing to deliver") and frames of at most MaxFrameSize bytes.
//
//   rtpvp8::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frame = dec.Decode(pkt);
#pragma once

#include "common/bytes.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"
#include "rtsplib/format/rtpvp8/rtpvp8.hpp"

namespace rivelka::format::rtpvp8 {

class Decoder {
 public:
  Decoder();

  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete frame or an
  // error, never both. Errors besides the sentinels: the descriptor's
  // ("packet is not large enough"), "payload is empty", "received a
  // non-starting fragment", "discarding frame since a RTP packet is missing",
  // "frame size (%d) is too big, maximum is %d".
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt);

 private:
  rtppayload::DescribedFrames frames_;
};

}  // namespace rivelka::format::rtpvp8
