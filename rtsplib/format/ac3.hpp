// The AC-3 format (RFC 4184): sample rate and channel count.
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpac3 {
class Encoder;
class Decoder;
}  // namespace rtpac3

class AC3 final : public FormatOf<AC3> {
 public:
  static constexpr format::Kind kind = format::Kind::AC3;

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

  // The RTP packetiser and depacketiser of this format's payload
  // (rtpac3: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpac3::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpac3::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
