// The VP9 RTP depacketiser (RFC 9628).
//
// A frame begins at a packet whose descriptor has B set, goes on with
// packets of consecutive sequence numbers and ends at the packet with E set
// (E alone ends a frame; the marker bit and the timestamp are not looked
// at). Decode answers ErrMorePacketsNeeded until then, or
// ErrNonStartingPacketAndNoPrevious for the packets of a frame whose start
// was missed, both meaning "nothing to deliver"; any other error reports a
// damaged packet or a lost one, and the decoder goes on with the next
// packet. A loss costs the frame it hit; nothing damaged is handed out.
// Frames of every spatial layer come out one by one, as they are sent.
//
//   rtpvp9::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frame = dec.Decode(pkt);
//
// A frame carried by one packet is a slice of that packet's payload; a frame
// rebuilt from several packets is a new buffer (the pieces are copied as
// they arrive, at most MaxFrameSize bytes).
#pragma once

#include "common/bytes.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"
#include "rtsplib/format/rtpvp9/rtpvp9.hpp"

namespace rivelka::format::rtpvp9 {

class Decoder {
 public:
  Decoder();

  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete frame or an
  // error, never both. Errors besides the sentinels: the descriptor's
  // ("packet is not large enough", "too many PDiff", "too many spatial
  // layers"), "payload is empty", "received a non-starting fragment",
  // "discarding frame since a RTP packet is missing", "frame size (%d) is
  // too big, maximum is %d".
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt);

 private:
  rtppayload::Fragments fragments_;
};

}  // namespace rivelka::format::rtpvp9
