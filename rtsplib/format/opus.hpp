// The Opus format (RFC 7587), also in its multichannel form ("multiopus",
// with the channel mapping of RFC 7845 section 5.1.1.2 for Vorbis channel
// order).
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpsimpleaudio {
class Encoder;
class Decoder;
}  // namespace rtpsimpleaudio

class Opus final : public FormatOf<Opus> {
 public:
  static constexpr format::Kind kind = format::Kind::Opus;

  uint8_t PayloadTyp = 0;
  int ChannelCount = 0;

  [[nodiscard]] int ClockRate() const override { return 48000; }
  [[nodiscard]] std::string_view Codec() const override { return "Opus"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override;

  // The RTP packetiser and depacketiser of this format's payload
  // (rtpsimpleaudio: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpsimpleaudio::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpsimpleaudio::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
