// The fallback format: every payload that no concrete format takes. It keeps
// the rtpmap and fmtp as received and finds the clock rate from the static
// payload types of RFC 3551 or from the rtpmap.
//
// Code that builds one sets `PayloadTyp` and `RTPMa` and then calls `Init`
// to find the clock rate.
#pragma once

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class Generic final : public FormatOf<Generic> {
 public:
  static constexpr format::Kind kind = format::Kind::Generic;

  uint8_t PayloadTyp = 0;
  std::string RTPMa;  // rtpmap value without the payload type, as received; may be empty
  FMTPMap FMT;        // fmtp parameters as decoded, keys lower-cased
  int ClockRat = 0;   // 0 when unknown

  // Sets `ClockRat` from `PayloadTyp` and `RTPMa` as for an application
  // media (a missing clock rate gives 0). Fails only when the rtpmap's clock
  // is not a number.
  [[nodiscard]] common::Status Init();

  [[nodiscard]] int ClockRate() const override { return ClockRat; }
  [[nodiscard]] std::string_view Codec() const override { return "Generic"; }
  [[nodiscard]] FMTPMap FMTP() const override { return FMT; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return RTPMa; }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
