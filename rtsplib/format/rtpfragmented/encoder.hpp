// The packetiser of frames sent without a payload header (MPEG-4 Visual,
// MPEG-4 audio in LATM): a frame is cut into pieces of `PayloadMaxSize`
// bytes, the last one taking the rest, each piece a slice of the caller's
// frame (not copied). The marker bit ends the frame; timestamps are 0, for
// the caller to add the frame's RTP time.
//
//   rtpfragmented::Encoder enc;
//   enc.PayloadType = 96;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(frame);
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpfragmented/rtpfragmented.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpfragmented {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one frame; none for an empty frame. Never fails once
  // initialised.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const common::SharedBytes& frame);
};

}  // namespace rivelka::format::rtpfragmented
