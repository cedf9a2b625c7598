// The MPEG-4 audio packetiser (RFC 3640, AAC-hbr). AUs are batched in order
// while their AU-headers and bytes fit `PayloadMaxSize` together; a batch
// goes out as one packet (marker set), and an AU that alone does not fit is
// cut into fragments, each with the one AU-header of the whole AU (marker on
// the last). Each packet's timestamp is the offset of its first AU within
// the call, 1024 per earlier AU: the caller adds the first AU's RTP time.
//
//   rtpmpeg4audio::Encoder enc;
//   enc.PayloadType = 96;
//   enc.SizeLength = 13;
//   enc.IndexLength = 3;
//   enc.IndexDeltaLength = 3;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(aus);
//   for (auto& p : *pkts) { p.Timestamp += rtp_time; send(p); }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtsplib/format/rtpmpeg4audio/rtpmpeg4audio.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmpeg4audio {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;
  // Widths in bits of AU-size, AU-Index and AU-Index-delta (0 to 100; the
  // AU-size at least 1).
  int SizeLength = 0;
  int IndexLength = 0;
  int IndexDeltaLength = 0;

  // Fails with "invalid AU-size length", "invalid AU-index length" or
  // "invalid AU-index-delta length" for a width out of range (changing
  // nothing), then fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of the AUs of one access unit; an empty list gives one
  // packet of no AUs. Empty AUs carry nothing and are skipped. Fails, making
  // no packets, with "access unit size (%d) does not fit in %d bits" when an
  // AU is too long for the AU-size field.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const AccessUnits& aus);

 private:
  [[nodiscard]] int64_t HeaderBits(size_t count) const;
  void WriteBatch(std::span<const common::SharedBytes* const> batch, uint32_t timestamp,
                  std::vector<rtp::Packet>& out);
  void WriteFragmented(const common::SharedBytes& au, uint32_t timestamp, std::vector<rtp::Packet>& out);
  void WriteAggregated(std::span<const common::SharedBytes* const> batch, uint32_t timestamp,
                       std::vector<rtp::Packet>& out);
};

}  // namespace rivelka::format::rtpmpeg4audio
