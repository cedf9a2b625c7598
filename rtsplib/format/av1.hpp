// The AV1 format (the AV1 RTP payload specification of AOMedia): payload
// type and the optional level-idx, profile and tier fmtp parameters.
#pragma once

#include <optional>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class AV1 final : public FormatOf<AV1> {
 public:
  uint8_t PayloadTyp = 0;
  std::optional<int> LevelIdx;
  std::optional<int> Profile;
  std::optional<int> Tier;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "AV1"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "AV1/90000"; }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
