// The MPEG-1/2 audio packetiser (RFC 2250 section 3.5). Frames are batched
// in order while the header and the batch fit `PayloadMaxSize`; a batch goes
// out as one packet of complete frames, and a frame that alone does not fit
// is cut into fragments of `PayloadMaxSize` - 4 bytes, each announcing its
// offset within the frame. Every packet has the marker bit (RFC 2250 leaves
// it to mark talkspurts, which music has none of). Payload type 14.
//
// Timestamps are in the format's 90 kHz clock: the packets of the first
// batch carry 0, those of later batches the duration of the frames before
// them (samples × 90000 / sample rate, each frame's from its header); all
// fragments of a frame carry the same one. The caller adds the first frame's
// RTP time.
//
//   rtpmpeg1audio::Encoder enc;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(frames);
//   for (auto& p : *pkts) { p.Timestamp += rtp_time; send(p); }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtsplib/format/rtpmpeg1audio/rtpmpeg1audio.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmpeg1audio {

class Encoder : public rtppayload::EncoderBase {
 public:
  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of the frames of one access unit; an empty list gives one
  // packet of no frames. Fails, making no packets, with the error of the
  // header of a frame whose duration places a later batch.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const std::vector<common::SharedBytes>& frames);

 private:
  void WriteBatch(std::span<const common::SharedBytes> batch, uint32_t timestamp, std::vector<rtp::Packet>& out);
  void WriteFragmented(const common::SharedBytes& frame, uint32_t timestamp, std::vector<rtp::Packet>& out);
};

}  // namespace rivelka::format::rtpmpeg1audio
