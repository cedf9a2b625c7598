// The depacketiser of uncompressed audio (linear PCM and G.711, RFC 3551):
// every packet's payload is a run of interleaved samples, handed out as a
// slice of the payload (not copied).
//
// The decoder keeps no state and looks at neither sequence numbers nor
// timestamps: the caller places each run at its packet's RTP time, and a
// lost packet leaves a gap of its own length.
//
//   rtplpcm::Decoder dec;
//   dec.BitDepth = 16;
//   dec.ChannelCount = 2;
//   if (auto st = dec.Init(); !st) ...
//   auto samples = dec.Decode(pkt);  // fails only on an empty payload
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtplpcm {

class Decoder {
 public:
  // The stream's sample format, for the caller; Decode does not use them.
  int BitDepth = 0;
  int ChannelCount = 0;

  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // The samples of one packet; "payload is too short" for an empty payload.
  // The length is not checked against the size of a sample frame.
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt) const;
};

}  // namespace rivelka::format::rtplpcm
