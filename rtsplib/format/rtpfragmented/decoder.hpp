// The depacketiser of frames sent without a payload header (MPEG-4 Visual,
// MPEG-4 audio in LATM): the packets between two marker bits form one frame.
//
// Nothing in such a payload says where a frame begins, so the decoder relies
// on the packets before a frame's first one: it takes a frame only when it
// saw the marker packet that ended the previous frame and every packet since.
// Hence, so that no frame missing its head or a middle piece is ever handed
// out:
// - after joining a stream, every packet up to and including the first
//   marker packet is discarded (ErrMorePacketsNeeded);
// - a gap in the sequence numbers discards the frame under way and every
//   packet up to and including the next marker packet; the packet that
//   reveals the gap returns "discarding frame since a RTP packet is missing",
//   the others ErrMorePacketsNeeded;
// - a frame growing past MaxFrameSize is discarded the same way, with "frame
//   size (%d) is too big, maximum is %d".
// Timestamps are not compared: sequence numbers and the marker bit alone
// frame the data.
//
//   rtpfragmented::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frame = dec.Decode(pkt);
//   if (frame) Deliver(*frame, pkt.Timestamp);
//   else if (!frame.error().Is(rtpfragmented::ErrMorePacketsNeeded)) Report(frame.error());
//
// A frame of one packet is handed out as that packet's payload; a longer
// one is joined into a new buffer as its packets arrive.
#pragma once

#include <cstdint>

#include "rtsplib/format/rtpfragmented/rtpfragmented.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpfragmented {

class Decoder {
 public:
  Decoder();

  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete frame or an
  // error, never both. An empty payload fails with "payload is too short"
  // and counts as lost.
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt);

 private:
  rtppayload::Fragments fragments_;
  // The previous packet taken; valid once one was.
  uint16_t last_seq_num_ = 0;
  bool last_seq_num_valid_ = false;
  // The packet before the next one ended a frame, or continued a frame of
  // which every packet arrived: the next packet may be taken.
  bool in_sync_ = false;
};

}  // namespace rivelka::format::rtpfragmented
