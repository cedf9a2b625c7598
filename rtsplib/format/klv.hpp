// KLV metadata (SMPTE 336M) in RTP (RFC 6597).
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpklv {
class Encoder;
class Decoder;
}  // namespace rtpklv

class KLV final : public FormatOf<KLV> {
 public:
  static constexpr format::Kind kind = format::Kind::KLV;

  uint8_t PayloadTyp = 0;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "KLV"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "SMPTE336M/90000"; }

  // The RTP packetiser and depacketiser of this format's payload (rtpklv:
  // see its encoder.hpp and decoder.hpp), set up from this format's fields
  // and initialised. Every call makes a new one; fails with the error of
  // their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpklv::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpklv::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override {
    PayloadTyp = ctx.PayloadType;
    return common::Ok();
  }
};

}  // namespace rivelka::format
