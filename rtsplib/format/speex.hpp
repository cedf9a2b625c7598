// The Speex format (RFC 5574): sample rate and the optional vbr fmtp
// parameter.
#pragma once

#include <optional>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class Speex final : public FormatOf<Speex> {
 public:
  static constexpr format::Kind kind = format::Kind::Speex;

  uint8_t PayloadTyp = 0;
  // Doubles as the clock rate. It is 0 until a clock has been read, and a successful read does not
  // leave it 0.
  int SampleRate = 0;
  // Has three states: unset when the fmtp named no vbr, otherwise on or off. FMTP() writes the
  // parameter only when it is set.
  std::optional<bool> VBR;

  [[nodiscard]] int ClockRate() const override { return SampleRate; }
  [[nodiscard]] std::string_view Codec() const override { return "Speex"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "speex/" + std::to_string(SampleRate); }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
