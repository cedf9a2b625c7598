// The packetiser of uncompressed audio: linear PCM (RFC 3551 sections 4.5.10
// and 4.5.11, L8/L16/L24 of RFC 3190) and G.711 with its 8-bit samples.
//
// A run of interleaved sample frames (one sample per channel) is cut into
// packets that each hold a whole number of sample frames, as many as fit
// `PayloadMaxSize`. The payloads are slices of the caller's samples (not
// copied); the marker bit is never set. Each packet's timestamp is the
// number of sample frames in the packets before it within the same call: the
// caller adds the RTP time of the first sample.
//
//   rtplpcm::Encoder enc;
//   enc.PayloadType = 96;
//   enc.BitDepth = 16;
//   enc.ChannelCount = 2;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(samples);
//   for (auto& p : *pkts) { p.Timestamp += rtp_time; send(p); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtplpcm {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;
  // Bits per sample: 8 (G.711, L8), 16 or 24.
  int BitDepth = 0;
  int ChannelCount = 0;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults), then the size
  // of a sample frame and the largest payload made of whole sample frames.
  // Fails with "invalid sample size" when a sample frame is not a positive
  // number of bytes, and with "payload max size is smaller than a sample
  // frame" when not even one fits a packet.
  [[nodiscard]] common::Status Init();

  // The packets that carry `samples`; none for no samples. Never fails once
  // initialised. A trailing partial sample frame goes out in the last packet
  // and does not count in the timestamps.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const common::SharedBytes& samples);

 private:
  size_t sample_size_ = 0;       // bytes per sample frame
  size_t max_payload_size_ = 0;  // the largest multiple of sample_size_ within PayloadMaxSize
};

}  // namespace rivelka::format::rtplpcm
