// The G.722 format (RFC 3551 section 4.5.2), always on the static payload
// type 9. Its RTP clock is 8000 Hz although the audio is sampled at 16000 Hz.
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpsimpleaudio {
class Encoder;
class Decoder;
}  // namespace rtpsimpleaudio

class G722 final : public FormatOf<G722> {
 public:
  static constexpr format::Kind kind = format::Kind::G722;

  [[nodiscard]] int ClockRate() const override { return 8000; }
  [[nodiscard]] std::string_view Codec() const override { return "G722"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return 9; }
  [[nodiscard]] std::string RTPMap() const override { return "G722/8000"; }

  // The RTP packetiser and depacketiser of this format's payload
  // (rtpsimpleaudio: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpsimpleaudio::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpsimpleaudio::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext&) override { return common::Ok(); }
};

}  // namespace rivelka::format
