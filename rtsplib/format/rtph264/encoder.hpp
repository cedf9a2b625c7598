// The H.264 RTP packetiser (RFC 6184, packetization mode 1).
//
// NAL units are batched in order while they fit `PayloadMaxSize` together as
// a STAP-A; a batch of one goes out as a single NAL unit packet (the caller's
// buffer, not copied), or as FU-A fragments when it alone is `PayloadMaxSize`
// bytes or more. Only the last packet of the access unit has the marker bit.
// Timestamps are 0: the caller adds the access unit's RTP time.
//
//   rtph264::Encoder enc;
//   enc.PayloadType = 96;
//   enc.PacketizationMode = 1;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(au);
//   for (auto& p : *pkts) { p.Timestamp += rtp_time; send(p); }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtsplib/format/rtph264/rtph264.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtph264 {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;
  // Must be 1.
  int PacketizationMode = 0;

  // Fails with "unsupported packetization mode: %d" (changing nothing), then
  // fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one access unit; never fails once initialised. Empty NAL
  // units carry nothing and are skipped.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const AccessUnit& au);

 private:
  void WriteBatch(std::span<const common::SharedBytes> batch, bool marker, std::vector<rtp::Packet>& out);
  void WriteFragmented(const common::SharedBytes& nalu, bool marker, std::vector<rtp::Packet>& out);
};

}  // namespace rivelka::format::rtph264
