// The VP9 RTP depacketiser (RFC 9628).
//
// A frame begins at a packet whose descriptor has B set, goes on with
// packets of consecutive sequence numbers and ends at the packet with E set
// (E alone ends a frame; the marker bit and the timestamp are not looked
// at). Frames of every spatial layer come out one by one, as they are sent.
// Answers and buffers are those of rtppayload::DescribedFrames, with this
// package's sentinels (ErrMorePacketsNeeded,
// ErrNonStartingPacketAndNoPrevious: both "nothing to deliver") and frames
// of at most MaxFrameSize bytes. Errors besides the sentinels: the
// descriptor's ("packet is not large enough", "too many PDiff", "too many
// spatial layers"), "payload is empty", "received a non-starting fragment",
// "discarding frame since a RTP packet is missing", "frame size (%d) is too
// big, maximum is %d".
//
//   rtpvp9::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frame = dec.Decode(pkt);
#pragma once

#include "rtsplib/format/rtppayload/rtppayload.hpp"
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"
#include "rtsplib/format/rtpvp9/rtpvp9.hpp"

namespace rivelka::format::rtpvp9 {

// Where VP9 frames begin and end: B starts a frame and E ends it; the marker
// bit is not looked at.
struct FrameBounds {
  using Descriptor = PayloadDescriptor;
  static bool Starts(const PayloadDescriptor& d) { return d.B; }
  static bool Ends(const PayloadDescriptor& d, const rtp::Packet&) { return d.E; }
};

class Decoder : public rtppayload::DescribedDecoder<FrameBounds> {
 public:
  Decoder();
};

}  // namespace rivelka::format::rtpvp9
