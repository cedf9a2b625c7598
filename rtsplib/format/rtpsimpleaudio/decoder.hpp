// The depacketiser of audio codecs that send one encoded frame per RTP packet
// without a payload header: Opus (RFC 7587) and G.722 (RFC 3551).
//
// Every packet's payload is one frame, handed out as a slice of the payload
// (not copied). The decoder keeps no state: sequence numbers, timestamps and
// the marker bit are not looked at, and a lost packet costs just its frame.
//
//   rtpsimpleaudio::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto frame = dec.Decode(pkt);  // fails only on an empty payload
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtpsimpleaudio {

class Decoder {
 public:
  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // The frame of one packet; "payload is too short" for an empty payload.
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt) const;
};

}  // namespace rivelka::format::rtpsimpleaudio
