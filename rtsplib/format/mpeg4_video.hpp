// The MPEG-4 Visual format (RFC 6416, "MP4V-ES"): payload type,
// profile-level-id and the decoder configuration of the config fmtp
// parameter.
//
// The configuration changes while a stream runs: it is private and read and
// replaced only with `SafeParams` and `SafeSetParams`, under the format's
// lock. An absent configuration differs from an empty one.
#pragma once

#include <memory>

#include <optional>
#include <shared_mutex>

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpfragmented {
class Encoder;
class Decoder;
}  // namespace rtpfragmented

class MPEG4Video final : public FormatOf<MPEG4Video> {
 public:
  static constexpr format::Kind kind = format::Kind::MPEG4Video;

  // The headers before the first VOP, beginning with a visual object
  // sequence start code (ISO/IEC 14496-2 6.2.2).
  using Configuration = std::optional<common::SharedBytes>;

  uint8_t PayloadTyp = 0;
  int ProfileLevelID = 0;

  MPEG4Video() = default;
  MPEG4Video(const MPEG4Video& other);

  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "MPEG-4 Video"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override { return "MP4V-ES/90000"; }

  [[nodiscard]] Configuration SafeParams() const;
  void SafeSetParams(Configuration config);

  // The RTP packetiser and depacketiser of this format's payload
  // (rtpfragmented: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpfragmented::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpfragmented::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;

  mutable std::shared_mutex mutex_;
  Configuration config_;
};

}  // namespace rivelka::format
