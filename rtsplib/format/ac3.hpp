// The AC-3 format (RFC 4184): sample rate and channel count.
#pragma once

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class AC3 final : public FormatOf<AC3> {
 public:
  uint8_t PayloadTyp = 0;
  int SampleRate = 0;
  int ChannelCount = 0;

  [[nodiscard]] int ClockRate() const override { return SampleRate; }
  [[nodiscard]] std::string_view Codec() const override { return "AC-3"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override {
    return "AC3/" + std::to_string(SampleRate) + "/" + std::to_string(ChannelCount);
  }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
