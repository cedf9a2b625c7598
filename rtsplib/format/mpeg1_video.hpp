// The MPEG-1/2 video format (RFC 2250), always on the static payload type 32
// and without parameters.
#pragma once

#include <memory>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpmpeg1video {
class Encoder;
class Decoder;
}  // namespace rtpmpeg1video

class MPEG1Video final : public FormatOf<MPEG1Video> {
 public:
  static constexpr format::Kind kind = format::Kind::MPEG1Video;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "MPEG-1/2 Video"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return 32; }
  // Static payload types need no rtpmap line.
  [[nodiscard]] std::string RTPMap() const override { return {}; }

  // The RTP packetiser and depacketiser of this format's payload (rtpmpeg1video:
  // see its encoder.hpp and decoder.hpp), set up from this format's fields
  // and initialised. Every call makes a new one; fails with the error of
  // their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpmpeg1video::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpmpeg1video::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext&) override { return common::Ok(); }
};

}  // namespace rivelka::format
