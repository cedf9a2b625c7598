// The VP9 format (RFC 9628): payload type and the optional max-fr, max-fs
// and profile-id fmtp parameters.
#pragma once

#include <optional>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class VP9 final : public FormatOf<VP9> {
 public:
  uint8_t PayloadTyp = 0;
  std::optional<int> MaxFR;
  std::optional<int> MaxFS;
  std::optional<int> ProfileID;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "VP9"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "VP9/90000"; }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
