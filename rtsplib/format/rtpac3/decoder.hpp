// The AC-3 depacketiser (RFC 4184). A packet of complete frames gives them
// at once, as slices of its payload; the fragments of a large frame are
// copied as they arrive and the frame is handed out when the fragment that
// completes it (by the length in its sync information) arrives.
//
// A lost fragment costs its frame: the fragment after the gap fails with
// "discarding frame since a RTP packet is missing", and later fragments of
// that frame are reported as "received a subsequent fragment without
// previous fragments" until the next starting packet. Fragments that arrive
// before any starting packet (the receiver joined in the middle of a frame)
// give ErrNonStartingPacketAndNoPrevious. The marker bit and the timestamp
// are not looked at.
//
//   rtpac3::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frames = dec.Decode(pkt);
//   if (frames) Deliver(*frames, pkt.Timestamp);
//   else if (!frames.error().Is(rtpac3::ErrMorePacketsNeeded) &&
//            !frames.error().Is(rtpac3::ErrNonStartingPacketAndNoPrevious)) Report(frames.error());
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpac3/rtpac3.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtpac3 {

class Decoder {
 public:
  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns the frames it completes or
  // an error, never both. Errors besides the sentinels and the loss above:
  // "payload is too short", "invalid MBZ: %v", "fragment is too big", and
  // those of the frames' sync information.
  [[nodiscard]] common::Result<std::vector<common::SharedBytes>> Decode(const rtp::Packet& pkt);

 private:
  void ResetFragments();

  bool first_packet_received_ = false;
  // The frame being joined; empty when none is under way.
  common::Bytes fragments_;
  // Bytes still missing from it; negative when a fragment brought too many.
  int64_t fragments_expected_ = 0;
  uint16_t fragment_next_seq_num_ = 0;
};

}  // namespace rivelka::format::rtpac3
