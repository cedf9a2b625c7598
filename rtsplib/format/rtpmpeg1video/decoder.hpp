// The MPEG-1/2 video RTP depacketiser (RFC 2250 section 3).
//
// Packets of one track go in in sequence-number order. Each packet holds
// whole slices (B and E set) or a part of one slice; the slices of a frame
// are gathered until the packet with the marker bit, and the frame comes
// out as one new buffer. Otherwise Decode answers ErrMorePacketsNeeded, or
// ErrNonStartingPacketAndNoPrevious for the continuation of a slice whose
// start was missed, both meaning "nothing to deliver".
//
// A frame is handed out only whole: a damaged or refused packet, a lost
// packet (a gap in the sequence numbers) or a frame above MaxFrameSize
// discards the frame it belongs to, and the packets that follow are dropped
// (answered with ErrMorePacketsNeeded) up to and including the next packet
// with the marker bit; the frame after it decodes normally. The packet that
// showed the damage answers with its error.
//
//   rtpmpeg1video::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frame = dec.Decode(pkt);
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpmpeg1video/rtpmpeg1video.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmpeg1video {

class Decoder {
 public:
  Decoder();

  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete frame or an
  // error, never both.
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt);

 private:
  [[nodiscard]] common::Result<common::SharedBytes> DecodeSlice(const rtp::Packet& pkt);
  // Discards the frame under way; unless `pkt` ends it, the packets up to
  // the next marker bit are dropped too.
  void DiscardFrame(const rtp::Packet& pkt);

  rtppayload::Fragments fragments_;  // a slice split over packets
  std::vector<common::SharedBytes> slice_buffer_;
  size_t slice_buffer_size_ = 0;

  bool has_last_seq_num_ = false;
  uint16_t last_seq_num_ = 0;
  // Dropping the rest of a broken frame, up to the next marker bit.
  bool discarding_ = false;
};

}  // namespace rivelka::format::rtpmpeg1video
