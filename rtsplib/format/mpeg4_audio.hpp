// The MPEG-4 audio formats: AAC in the generic payload of RFC 3640
// ("mpeg4-generic", AAC-hbr mode) and AAC in LATM (RFC 6416, "MP4A-LATM").
//
// `MPEG4Audio` always holds a `Config`, and `MPEG4AudioLATM` either has
// `CPresent` set (the configuration travels in-band) or holds a
// `StreamMuxConfig` whose first layer carries an AudioSpecificConfig: the
// factory refuses formats without them, and code that builds these formats
// supplies them (a format without one has clock rate 0 and no rtpmap). The
// configuration records are shared between clones and never modified.
#pragma once

#include <memory>
#include <optional>

#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"
#include "medialib/codecs/mpeg4audio/stream_mux_config.hpp"
#include "rtsplib/format/format.hpp"

namespace rivelka::format {

namespace rtpfragmented {
class Encoder;
class Decoder;
}  // namespace rtpfragmented

namespace rtpmpeg4audio {
class Encoder;
class Decoder;
}  // namespace rtpmpeg4audio

class MPEG4Audio final : public FormatOf<MPEG4Audio> {
 public:
  static constexpr format::Kind kind = format::Kind::MPEG4Audio;

  uint8_t PayloadTyp = 0;
  int ProfileLevelID = 0;
  std::shared_ptr<const pelkora::mpeg4audio::AudioSpecificConfig> Config;
  int SizeLength = 0;
  int IndexLength = 0;
  int IndexDeltaLength = 0;

  [[nodiscard]] int ClockRate() const override;
  [[nodiscard]] std::string_view Codec() const override { return "MPEG-4 Audio"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override;

  // The RTP packetiser and depacketiser of this format's payload
  // (rtpmpeg4audio: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpmpeg4audio::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpmpeg4audio::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

class MPEG4AudioLATM final : public FormatOf<MPEG4AudioLATM> {
 public:
  static constexpr format::Kind kind = format::Kind::MPEG4AudioLATM;

  uint8_t PayloadTyp = 0;
  int ProfileLevelID = 0;
  std::optional<int> Bitrate;
  bool CPresent = false;
  std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> StreamMuxConfig;
  std::optional<bool> SBREnabled;

  [[nodiscard]] int ClockRate() const override;
  [[nodiscard]] std::string_view Codec() const override { return "MPEG-4 Audio LATM"; }
  [[nodiscard]] FMTPMap FMTP() const override;
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override;

  // The RTP packetiser and depacketiser of this format's payload
  // (rtpfragmented: see its encoder.hpp and decoder.hpp), set up from this
  // format's fields and initialised. Every call makes a new one; fails with
  // the error of their Init.
  [[nodiscard]] common::Result<std::unique_ptr<rtpfragmented::Encoder>> CreateEncoder() const;
  [[nodiscard]] common::Result<std::unique_ptr<rtpfragmented::Decoder>> CreateDecoder() const;

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;

  // The configuration of the first layer of the first program, or null.
  [[nodiscard]] const pelkora::mpeg4audio::AudioSpecificConfig* FirstConfig() const;
};

}  // namespace rivelka::format
