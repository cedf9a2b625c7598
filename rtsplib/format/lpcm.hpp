// The linear PCM format (RFC 3551 sections 4.5.10 and 4.5.11, RFC 3190):
// big-endian samples of 8, 16 or 24 bits.
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtplpcm {
class Encoder;
class Decoder;
}  // namespace rtplpcm

class LPCM final : public FormatOf<LPCM> {
 public:
  static constexpr format::Kind kind = format::Kind::LPCM;

  uint8_t PayloadTyp = 0;
  int BitDepth = 0;  // 8, 16 or 24
  int SampleRate = 0;
  int ChannelCount = 0;

  [[nodiscard]] int ClockRate() const override { return SampleRate; }
  [[nodiscard]] std::string_view Codec() const override { return "LPCM"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override;

  // The RTP packetiser and depacketiser of this format's payload
  // (rtplpcm: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtplpcm::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtplpcm::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
