// The MPEG-1/2 audio depacketiser (RFC 2250 section 3.5). A packet that
// begins with a frame gives its complete frames at once, as slices of its
// payload; a frame that does not fit one packet is copied as its fragments
// arrive and handed out when the fragment that completes it (by the length
// in its header) arrives. The marker bit and the timestamp are not looked at.
//
// A fragment must announce the offset at which the frame so far ends and
// carry the sequence number after the previous fragment's, so that a frame
// is never joined from pieces of two frames when packets are lost: a
// mismatch discards the frame under way ("unexpected offset %v, expected
// %v", or "discarding frame since a RTP packet is missing"), and the
// fragments after it are reported the same way until the next packet at
// offset 0. Fragments that arrive before any packet at offset 0 (the
// receiver joined in the middle of a frame) give
// ErrNonStartingPacketAndNoPrevious.
//
//   rtpmpeg1audio::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frames = dec.Decode(pkt);
//   if (frames) Deliver(*frames, pkt.Timestamp);
//   else if (!frames.error().Is(rtpmpeg1audio::ErrMorePacketsNeeded) &&
//            !frames.error().Is(rtpmpeg1audio::ErrNonStartingPacketAndNoPrevious)) Report(frames.error());
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpmpeg1audio/rtpmpeg1audio.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtpmpeg1audio {

class Decoder {
 public:
  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns the frames it completes or
  // an error, never both. Errors besides the sentinels and the losses above:
  // "payload is too short", "invalid MBZ: %v", "fragment is too big",
  // "invalid packet" (a packet of whole frames that ends inside another),
  // and those of the frames' headers.
  [[nodiscard]] common::Result<std::vector<common::SharedBytes>> Decode(const rtp::Packet& pkt);

 private:
  void ResetFragments();

  bool first_packet_received_ = false;
  // The frame being joined; empty when none is under way. Its size is the
  // offset that the next fragment announces.
  common::Bytes fragments_;
  // Bytes still missing from it.
  size_t fragments_expected_ = 0;
  uint16_t fragment_next_seq_num_ = 0;
};

}  // namespace rivelka::format::rtpmpeg1audio
