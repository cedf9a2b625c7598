// The codecs of HLS tracks: one small record per codec that the muxer writes
// and the client reads. Not the MP4, MPEG-TS or RTMP codec records of the
// same names; the muxer and the client convert between them field by field.
//
// `Codec` is a closed variant, so no other type is a codec and records
// compare by value:
//
//   codecs::Codec c = codecs::H264{sps, pps};
//   if (codecs::IsVideo(c)) { ... }
//   if (auto* h264 = std::get_if<codecs::H264>(&c)) { ... }
#pragma once

#include <cstdint>
#include <variant>

#include "common/bytes.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

namespace sundrel::codecs {

// AV1: the sequence header OBU, header included.
struct AV1 {
  common::Bytes SequenceHeader;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const AV1&, const AV1&) = default;
};

struct FLAC {
  pelkora::flac::StreamInfo StreamInfo;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const FLAC&, const FLAC&) = default;
};

// H.264: one parameter-set NAL unit each, header included, without start code.
struct H264 {
  common::Bytes SPS;
  common::Bytes PPS;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const H264&, const H264&) = default;
};

// H.265: one NAL unit each, header included.
struct H265 {
  common::Bytes VPS;
  common::Bytes SPS;
  common::Bytes PPS;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const H265&, const H265&) = default;
};

// KLV metadata; Synchronous when carried as timestamped metadata.
struct KLV {
  bool Synchronous = false;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const KLV&, const KLV&) = default;
};

struct MPEG4Audio {
  pelkora::mpeg4audio::AudioSpecificConfig Config;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const MPEG4Audio&, const MPEG4Audio&) = default;
};

struct Opus {
  int ChannelCount = 0;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const Opus&, const Opus&) = default;
};

struct VP9 {
  int Width = 0;  // pixels
  int Height = 0;
  uint8_t Profile = 0;
  uint8_t BitDepth = 0;
  uint8_t ChromaSubsampling = 0;  // the vpcC code
  bool ColorRange = false;        // true for full range

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const VP9&, const VP9&) = default;
};

using Codec = std::variant<AV1, FLAC, H264, H265, KLV, MPEG4Audio, Opus, VP9>;

[[nodiscard]] inline bool IsVideo(const Codec& c) {
  return std::visit([](const auto& r) { return r.IsVideo(); }, c);
}

}  // namespace sundrel::codecs
