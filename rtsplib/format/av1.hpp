// The AV1 format (the AV1 RTP payload specification of AOMedia): payload
// type and the optional level-idx, profile and tier fmtp parameters.
#pragma once

#include <memory>
#include <optional>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpav1 {
class Encoder;
class Decoder;
}  // namespace rtpav1

class AV1 final : public FormatOf<AV1> {
 public:
  static constexpr format::Kind kind = format::Kind::AV1;

  uint8_t PayloadTyp = 0;
  std::optional<int> LevelIdx;
  std::optional<int> Profile;
  std::optional<int> Tier;

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "AV1"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "AV1/90000"; }

  // The RTP packetiser and depacketiser of this format's payload (rtpav1:
  // see its encoder.hpp and decoder.hpp), set up from this format's fields
  // and initialised. Every call makes a new one; fails with the error of
  // their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpav1::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpav1::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
