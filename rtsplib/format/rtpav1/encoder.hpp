// The AV1 RTP packetiser.
//
// OBUs are packed in order, each with its LEB128 length, except the unit's
// last, which goes without one as the element that W counts when fewer than
// three elements stand before it in its packet. An OBU that does not fit the
// room left in a packet is cut: the piece that fits ends the packet (Y set)
// and the rest begins the next (Z set). The first packet has N set when the
// unit holds a sequence header; only the last packet has the marker bit.
// Timestamps are 0: the caller adds the unit's RTP time.
//
//   rtpav1::Encoder enc;
//   enc.PayloadType = 96;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(tu);
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpav1/rtpav1.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpav1 {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one temporal unit; never fails once initialised. The
  // OBUs are copied. Empty OBUs carry nothing and are skipped; a unit
  // without OBUs gives no packets. A `PayloadMaxSize` below 3 leaves no room
  // for an element: packets of 3 bytes are made then.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const TemporalUnit& tu);
};

}  // namespace rivelka::format::rtpav1
