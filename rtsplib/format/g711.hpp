// The G.711 format (RFC 3551 section 4.5.14): mu-law ("PCMU") or A-law
// ("PCMA"), at 8000 Hz mono on the static payload types 0 and 8, or at any
// rate and channel count on a dynamic one.
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtplpcm {
class Encoder;
class Decoder;
}  // namespace rtplpcm

class G711 final : public FormatOf<G711> {
 public:
  static constexpr format::Kind kind = format::Kind::G711;

  uint8_t PayloadTyp = 0;
  bool MULaw = false;  // mu-law when true, A-law when false
  int SampleRate = 0;
  int ChannelCount = 0;

  [[nodiscard]] int ClockRate() const override { return SampleRate; }
  [[nodiscard]] std::string_view Codec() const override { return "G711"; }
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
