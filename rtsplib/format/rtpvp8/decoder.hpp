// The VP8 RTP depacketiser (RFC 7741).
//
// A frame begins at a packet whose descriptor has S set and partition index
// 0, goes on with packets of consecutive sequence numbers and ends at the
// packet with the marker bit (the marker alone ends a frame). Answers and
// buffers are those of rtppayload::DescribedFrames, with this package's
// sentinels (ErrMorePacketsNeeded, ErrNonStartingPacketAndNoPrevious: both
// "nothing to deliver") and frames of at most MaxFrameSize bytes. Errors
// besides the sentinels: the descriptor's ("packet is not large enough"),
// "payload is empty", "received a non-starting fragment", "discarding frame
// since a RTP packet is missing", "frame size (%d) is too big, maximum is
// %d".
//
//   rtpvp8::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frame = dec.Decode(pkt);
#pragma once

#include "rtsplib/format/rtppayload/rtppayload.hpp"
#include "rtsplib/format/rtpvp8/payload_descriptor.hpp"
#include "rtsplib/format/rtpvp8/rtpvp8.hpp"

namespace rivelka::format::rtpvp8 {

// Where VP8 frames begin and end: the first piece of a frame starts its
// first partition; the marker bit alone ends the frame.
struct FrameBounds {
  using Descriptor = PayloadDescriptor;
  static bool Starts(const PayloadDescriptor& d) { return d.S && d.PID == 0; }
  static bool Ends(const PayloadDescriptor&, const rtp::Packet& pkt) { return pkt.Marker; }
};

class Decoder : public rtppayload::DescribedDecoder<FrameBounds> {
 public:
  Decoder();
};

}  // namespace rivelka::format::rtpvp8
