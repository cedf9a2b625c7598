// The VP9 format (RFC 9628): payload type and the optional max-fr, max-fs
// and profile-id fmtp parameters.
#pragma once

#include <memory>
#include <optional>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpvp9 {
class Encoder;
class Decoder;
}  // namespace rtpvp9

class VP9 final : public FormatOf<VP9> {
 public:
  static constexpr format::Kind kind = format::Kind::VP9;

  uint8_t PayloadTyp = 0;
  std::optional<int> MaxFR;
  std::optional<int> MaxFS;
  std::optional<int> ProfileID;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "VP9"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "VP9/90000"; }

  // The RTP packetiser and depacketiser of this format's payload (rtpvp9:
  // see its encoder.hpp and decoder.hpp), set up from this format's fields
  // and initialised. Every call makes a new one; fails with the error of
  // their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpvp9::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpvp9::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
