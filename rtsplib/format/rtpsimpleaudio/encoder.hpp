// The packetiser of audio codecs that send one encoded frame per RTP packet
// without a payload header: Opus (RFC 7587) and G.722 (RFC 3551).
//
// Each frame becomes exactly one packet whose payload is the frame itself
// (shared, not copied), whatever its size: `PayloadMaxSize` is not looked at,
// and the marker bit is never set. The timestamp is 0: the caller stamps
// the packet with the frame's RTP time.
//
//   rtpsimpleaudio::Encoder enc;
//   enc.PayloadType = 111;
//   if (auto st = enc.Init(); !st) ...
//   auto pkt = enc.Encode(frame);
//   pkt->Timestamp = rtp_time;
//
// `NextSequenceNumber` tells the number that the next packet will carry, for
// callers that interleave packets of their own with this encoder's.
#pragma once

#include <cstdint>

#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpsimpleaudio {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The one packet of a frame; never fails once initialised.
  [[nodiscard]] common::Result<rtp::Packet> Encode(const common::SharedBytes& frame);

  // The sequence number of the next packet that Encode makes.
  [[nodiscard]] uint16_t NextSequenceNumber() const { return next_sequence_number_; }

 private:
  uint16_t next_sequence_number_ = 0;
};

}  // namespace rivelka::format::rtpsimpleaudio
