// The H.265 format (RFC 7798): payload type, sprop-max-don-diff and the
// parameter sets of sprop-vps, sprop-sps and sprop-pps.
//
// As for `H264`, the parameter sets are read and replaced only with
// `SafeParams` and `SafeSetParams`, under the format's lock; an absent set
// differs from an empty one.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <tuple>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtph265 {
class Encoder;
class Decoder;
}  // namespace rtph265

class H265 final : public FormatOf<H265> {
 public:
  static constexpr format::Kind kind = format::Kind::H265;

  // A single NAL unit, two-byte header included, without start code.
  using ParamSet = std::optional<common::SharedBytes>;

  uint8_t PayloadTyp = 0;
  int MaxDONDiff = 0;

  H265() = default;
  H265(const H265& other);

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "H265"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView payload) const override;
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "H265/90000"; }

  // The RTP packetiser and depacketiser of this format's payload (rtph265:
  // see its encoder.hpp and decoder.hpp), set up from this format's fields
  // and initialised. Every call makes a new one; fails with the error of
  // their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtph265::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtph265::Decoder>> CreateDecoder() const;

  // VPS, SPS and PPS, read together.
  [[nodiscard]] std::tuple<ParamSet, ParamSet, ParamSet> SafeParams() const;
  void SafeSetParams(ParamSet vps, ParamSet sps, ParamSet pps);

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;

  mutable std::shared_mutex mutex_;
  ParamSet vps_;
  ParamSet sps_;
  ParamSet pps_;
};

}  // namespace rivelka::format
