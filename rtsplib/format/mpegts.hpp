// A whole MPEG transport stream carried in RTP (RFC 2250), always on the
// static payload type 33.
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpmpegts {
class Encoder;
class Decoder;
}  // namespace rtpmpegts

class MPEGTS final : public FormatOf<MPEGTS> {
 public:
  static constexpr format::Kind kind = format::Kind::MPEGTS;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "MPEG-TS"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return 33; }
  [[nodiscard]] std::string RTPMap() const override { return "MP2T/90000"; }

  // The RTP packetiser and depacketiser of this format's payload
  // (rtpmpegts: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpmpegts::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpmpegts::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext&) override { return common::Ok(); }
};

}  // namespace rivelka::format
