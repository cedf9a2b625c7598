// The MPEG-TS packetiser (RFC 2250): as many whole TS packets per RTP packet
// as fit `PayloadMaxSize` (7 with the default of 1316 bytes), copied back to
// back into one new payload. Payload type 33, marker bit clear, timestamp
// 0: the caller sets the RTP time.
//
//   rtpmpegts::Encoder enc;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(ts_packets);
#pragma once

#include <vector>

#include "rtsplib/format/rtpmpegts/rtpmpegts.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmpegts {

class Encoder : public rtppayload::EncoderBase {
 public:
  // Fills the defaults (rtppayload::EncoderBase::InitDefaults), with
  // PayloadMaxSize 1316.
  [[nodiscard]] common::Status Init();

  // The packets that carry these TS packets; none for an empty list. Fails,
  // making no packets, with "invalid TS packet size: %d" when a TS packet is
  // not 188 bytes long.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const std::vector<common::SharedBytes>& ts_packets);
};

}  // namespace rivelka::format::rtpmpegts
