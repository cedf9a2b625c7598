// The Vorbis format (RFC 5215): sample rate, channel count and the packed
// headers of the configuration fmtp parameter.
#pragma once

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class Vorbis final : public FormatOf<Vorbis> {
 public:
  static constexpr format::Kind kind = format::Kind::Vorbis;

  uint8_t PayloadTyp = 0;
  int SampleRate = 0;
  int ChannelCount = 0;
  common::Bytes Configuration;  // the packed configuration of RFC 5215 section 3.2.1

  [[nodiscard]] int ClockRate() const override { return SampleRate; }
  [[nodiscard]] std::string_view Codec() const override { return "Vorbis"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
