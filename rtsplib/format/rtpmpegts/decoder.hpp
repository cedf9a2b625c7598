// The MPEG-TS depacketiser (RFC 2250): cuts each RTP payload into its
// 188-byte TS packets, handed out as slices of the payload (not copied).
//
// The decoder keeps no state and ignores sequence numbers, timestamps and
// the marker bit. A payload that is not a whole number of TS packets, or a
// TS packet without its sync byte, rejects the whole RTP packet.
//
//   rtpmpegts::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto ts = dec.Decode(pkt);
//   if (ts) for (auto& p : *ts) demuxer.Feed(p);
#pragma once

#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/format/rtpmpegts/rtpmpegts.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtpmpegts {

class Decoder {
 public:
  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // The TS packets of one RTP packet. Errors: "empty MPEG-TS payload",
  // "payload length %d is not a multiple of %d", "missing sync byte at
  // offset %d: got 0x%02x".
  [[nodiscard]] common::Result<std::vector<common::SharedBytes>> Decode(const rtp::Packet& pkt) const;
};

}  // namespace rivelka::format::rtpmpegts
