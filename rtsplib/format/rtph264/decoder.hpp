// The H.264 RTP depacketiser (RFC 6184): single NAL unit, STAP-A and FU-A
// packets, in packetization mode 0 or 1 alike.
//
// Packets of one track go in in sequence-number order; an access unit comes
// out when a packet with the marker bit completes it, or when a packet of
// another timestamp brings NAL units (a sender that never sets the marker is
// thus handed out one access unit late: `Timestamp` then tells the RTP time
// of the unit handed out, which is not that of the packet that ended it). Otherwise Decode answers
// ErrMorePacketsNeeded, or ErrNonStartingPacketAndNoPrevious for the FU-A
// continuations of a unit whose start was missed, both meaning "nothing to
// deliver"; any other error reports a damaged or refused packet, and the
// decoder goes on with the next one.
//
//   rtph264::Decoder dec;
//   dec.PacketizationMode = 1;
//   if (auto st = dec.Init(); !st) ...
//   auto au = dec.Decode(pkt);
//   if (au) Deliver(*au, pkt.Timestamp);
//   else if (!au.error().Is(rtph264::ErrMorePacketsNeeded) &&
//            !au.error().Is(rtph264::ErrNonStartingPacketAndNoPrevious)) Report(au.error());
//
// Tolerances: a sender that puts Annex B start codes inside NAL units is
// detected once and its units split; access units of SEI alone that repeat
// the timestamp of the picture just handed out (SEI sent after their access
// unit) are dropped. A lost FU-A fragment costs its NAL unit; nothing
// damaged is ever handed out.
//
// The NAL units handed out share the packets' payload buffers (those of
// FU-A units are new buffers).
#pragma once

#include <cstdint>

#include "rtsplib/format/rtph264/rtph264.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtph264 {

class Decoder {
 public:
  // 0 or 1; both decode alike.
  int PacketizationMode = 0;

  Decoder();

  // Fails with "unsupported packetization mode: %d".
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete access unit or an
  // error, never both.
  [[nodiscard]] common::Result<AccessUnit> Decode(const rtp::Packet& pkt);

  // The RTP timestamp of the packets of the access unit that the last
  // successful Decode handed out.
  [[nodiscard]] uint32_t Timestamp() const noexcept { return timestamp_; }

 private:
  // The NAL units of one packet; see SplitResult.
  using NALUs = SplitResult;

  [[nodiscard]] common::Result<NALUs> DecodeNALUs(const rtp::Packet& pkt);
  [[nodiscard]] common::Result<NALUs> DecodeSTAPA(const common::SharedBytes& payload);
  [[nodiscard]] common::Result<NALUs> RemoveAnnexB(NALUs nalus);
  [[nodiscard]] common::Status AddToFrameBuffer(const NALUs& nalus, uint32_t timestamp);

  rtppayload::Fragments fragments_;
  // A NAL unit was once seen to hold a 4-byte start code; stays on.
  bool annex_b_mode_ = false;
  rtppayload::UnitBuffer frame_buffer_;
  uint32_t frame_buffer_timestamp_ = 0;
  uint32_t timestamp_ = 0;  // of the access unit last handed out
  // Timestamp of the last access unit handed out that held a NAL unit other
  // than SEI, valid when last_non_sei_received_.
  uint32_t last_non_sei_timestamp_ = 0;
  bool last_non_sei_received_ = false;
};

}  // namespace rivelka::format::rtph264
