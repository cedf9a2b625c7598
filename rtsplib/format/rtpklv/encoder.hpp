// The KLV RTP packetiser (RFC 6597).
//
// A unit that fits `PayloadMaxSize` is one packet whose payload is the unit
// itself; a longer one is cut into pieces of `PayloadMaxSize` bytes, the
// last one the rest. Payloads are slices of the caller's buffer, not
// copies. The last packet has the marker bit. Timestamps are 0: the caller
// adds the unit's RTP time to every packet alike.
//
//   rtpklv::Encoder enc;
//   enc.PayloadType = 96;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(unit);
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpklv/rtpklv.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpklv {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one unit (an empty unit gives one empty packet); never
  // fails once initialised.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const common::SharedBytes& unit);
};

}  // namespace rivelka::format::rtpklv
