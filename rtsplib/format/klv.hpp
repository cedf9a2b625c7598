// KLV metadata (SMPTE 336M) in RTP (RFC 6597).
#pragma once

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class KLV final : public FormatOf<KLV> {
 public:
  uint8_t PayloadTyp = 0;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "KLV"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "SMPTE336M/90000"; }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override {
    PayloadTyp = ctx.PayloadType;
    return common::Ok();
  }
};

}  // namespace rivelka::format
