// The AC-3 packetiser (RFC 4184). Frames are batched in order while the
// header and the batch fit `PayloadMaxSize`; a batch goes out as one packet
// of complete frames (marker set), and a frame that alone does not fit is
// cut into fragments of `PayloadMaxSize` - 4 bytes (marker on the last).
// Each packet's timestamp is the offset of its first frame within the call,
// 1536 per earlier frame: the caller adds the first frame's RTP time.
//
//   rtpac3::Encoder enc;
//   enc.PayloadType = 96;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(frames);
//   for (auto& p : *pkts) { p.Timestamp += rtp_time; send(p); }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtsplib/format/rtpac3/rtpac3.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpac3 {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of the frames of one access unit; an empty list gives one
  // packet of no frames. Never fails once initialised.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const std::vector<common::SharedBytes>& frames);

 private:
  void WriteBatch(std::span<const common::SharedBytes> batch, uint32_t timestamp, std::vector<rtp::Packet>& out);
  void WriteFragmented(const common::SharedBytes& frame, uint32_t timestamp, std::vector<rtp::Packet>& out);
};

}  // namespace rivelka::format::rtpac3
