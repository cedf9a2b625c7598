// The H.265 RTP depacketiser (RFC 7798): single NAL unit packets,
// aggregation packets and fragmentation units.
//
// Packets of one track go in in sequence-number order; an access unit comes
// out at the packet with the marker bit (a change of timestamp alone does not
// end one). Otherwise Decode answers ErrMorePacketsNeeded, or
// ErrNonStartingPacketAndNoPrevious for the fragments of a NAL unit whose
// start was missed, both meaning "nothing to deliver"; any other error
// reports a damaged or refused packet, and the decoder goes on with the next
// one. A lost fragment costs its NAL unit; nothing damaged is handed out.
// Access units of SEI alone that repeat the timestamp of the picture just
// handed out are dropped.
//
//   rtph265::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto au = dec.Decode(pkt);
//
// The NAL units handed out share the packets' payload buffers (those rebuilt
// from fragments are new buffers).
#pragma once

#include <cstdint>

#include "rtsplib/format/rtph264/rtph264.hpp"
#include "rtsplib/format/rtph265/rtph265.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtph265 {

class Decoder {
 public:
  // sprop-max-don-diff; must be 0.
  int MaxDONDiff = 0;

  Decoder();

  // Fails with "MaxDONDiff != 0 is not supported (yet)".
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete access unit or an
  // error, never both.
  [[nodiscard]] common::Result<AccessUnit> Decode(const rtp::Packet& pkt);

 private:
  // The NAL units of one packet: the first ones kept, all counted.
  using NALUs = rtph264::SplitResult;

  [[nodiscard]] common::Result<NALUs> DecodeNALUs(const rtp::Packet& pkt);
  [[nodiscard]] common::Result<NALUs> DecodeAggregationUnit(const common::SharedBytes& payload);
  [[nodiscard]] common::Result<NALUs> DecodeFragmentationUnit(const rtp::Packet& pkt);

  rtppayload::Fragments fragments_;
  rtppayload::UnitBuffer frame_buffer_;
  // Timestamp of the last access unit handed out that held a NAL unit other
  // than SEI, valid when last_non_sei_received_.
  uint32_t last_non_sei_timestamp_ = 0;
  bool last_non_sei_received_ = false;
};

}  // namespace rivelka::format::rtph265
