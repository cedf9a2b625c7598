// The H.264 format (RFC 6184): payload type, packetization mode and the
// parameter sets of the sprop-parameter-sets fmtp parameter.
//
// The parameter sets change while a stream runs (a publisher may send new
// ones): they are private and read and replaced only with `SafeParams` and
// `SafeSetParams`, under the format's lock. An absent set (std::nullopt)
// differs from an empty one. Sets are stored and handed out as shared,
// immutable buffers: replacing them never changes what a reader already holds.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtph264 {
class Encoder;
class Decoder;
}  // namespace rtph264

class H264 final : public FormatOf<H264> {
 public:
  static constexpr format::Kind kind = format::Kind::H264;

  // A single NAL unit, header byte included, without start code.
  using ParamSet = std::optional<common::SharedBytes>;

  uint8_t PayloadTyp = 0;
  int PacketizationMode = 0;

  H264() = default;
  // A shallow copy: the sets are read under `other`'s lock.
  H264(const H264& other);

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "H264"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView payload) const override;
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "H264/90000"; }

  // The RTP packetiser and depacketiser of this format's payload (rtph264:
  // see its encoder.hpp and decoder.hpp), set up from this format's fields
  // and initialised. Every call makes a new one; fails with the error of
  // their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtph264::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtph264::Decoder>> CreateDecoder() const;

  // SPS and PPS, read together.
  [[nodiscard]] std::pair<ParamSet, ParamSet> SafeParams() const;
  void SafeSetParams(ParamSet sps, ParamSet pps);

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;

  mutable std::shared_mutex mutex_;
  ParamSet sps_;
  ParamSet pps_;
};

}  // namespace rivelka::format
