// The Motion JPEG format (RFC 2435), always on the static payload type 26
// and without parameters.
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpmjpeg {
class Encoder;
class Decoder;
}  // namespace rtpmjpeg

class MJPEG final : public FormatOf<MJPEG> {
 public:
  static constexpr format::Kind kind = format::Kind::MJPEG;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "M-JPEG"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return 26; }
  [[nodiscard]] std::string RTPMap() const override { return "JPEG/90000"; }

  // The RTP packetiser and depacketiser of this format's payload (rtpmjpeg:
  // see its encoder.hpp and decoder.hpp), set up from this format's fields
  // and initialised. Every call makes a new one; fails with the error of
  // their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpmjpeg::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpmjpeg::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext&) override { return common::Ok(); }
};

}  // namespace rivelka::format
