// The codec records of MP4 tracks, shared by fragmented and progressive MP4.
//
// A track holds one `Codec`: one of the records below, each the configuration
// of one codec as an MP4 sample entry carries it. The sample-entry writer
// (mp4::WriteCodecBoxes) turns a record into boxes and the sample-entry reader
// (mp4::CodecBoxesReader) makes one from boxes. The set of records is closed:
// `Codec` is a variant, so no other type can be a codec, and records compare
// by value.
//
//   mp4::codecs::Codec c = mp4::codecs::H264{sps, pps};
//   if (mp4::codecs::IsVideo(c)) { ... }
//   if (auto* h264 = std::get_if<mp4::codecs::H264>(&c)) { ... }
#pragma once

#include <cstdint>
#include <variant>

#include "common/bytes.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

namespace pelkora::mp4::codecs {

// AV1: one sequence header OBU, its header included. The reader yields it
// without the obu_size field.
struct AV1 {
  common::Bytes SequenceHeader;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const AV1&, const AV1&) = default;
};

struct VP9 {
  int Width = 0;
  int Height = 0;
  uint8_t Profile = 0;
  uint8_t BitDepth = 0;
  uint8_t ChromaSubsampling = 0;  // the vpcC code
  bool ColorRange = false;        // true for full range

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const VP9&, const VP9&) = default;
};

// H.265: one NAL unit each, NAL header included, as found in the stream.
struct H265 {
  common::Bytes VPS;
  common::Bytes SPS;
  common::Bytes PPS;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const H265&, const H265&) = default;
};

// H.264: one NAL unit each, NAL header included.
struct H264 {
  common::Bytes SPS;
  common::Bytes PPS;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const H264&, const H264&) = default;
};

// MPEG-4 Visual: the decoder configuration (visual object sequence, visual
// object and video object layer headers).
struct MPEG4Video {
  common::Bytes Config;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const MPEG4Video&, const MPEG4Video&) = default;
};

// MPEG-1/2 video: the sequence header and its extensions.
struct MPEG1Video {
  common::Bytes Config;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const MPEG1Video&, const MPEG1Video&) = default;
};

struct MJPEG {
  int Width = 0;
  int Height = 0;

  [[nodiscard]] static constexpr bool IsVideo() { return true; }
  friend bool operator==(const MJPEG&, const MJPEG&) = default;
};

struct Opus {
  int ChannelCount = 0;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const Opus&, const Opus&) = default;
};

struct MPEG4Audio {
  mpeg4audio::AudioSpecificConfig Config;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const MPEG4Audio&, const MPEG4Audio&) = default;
};

// MPEG-1/2 audio (layers 1 to 3).
struct MPEG1Audio {
  int SampleRate = 0;
  int ChannelCount = 0;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const MPEG1Audio&, const MPEG1Audio&) = default;
};

// AC-3, with the fields of dac3 (ETSI TS 102 366 F.4).
struct AC3 {
  int SampleRate = 0;
  int ChannelCount = 0;
  uint8_t Fscod = 0;
  uint8_t Bsid = 0;
  uint8_t Bsmod = 0;
  uint8_t Acmod = 0;
  bool LfeOn = false;
  uint8_t BitRateCode = 0;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const AC3&, const AC3&) = default;
};

// E-AC-3 with one independent substream, with the fields of dec3 (ETSI TS
// 102 366 F.6); DataRate in kbit/s.
struct EAC3 {
  int SampleRate = 0;
  int ChannelCount = 0;
  uint16_t DataRate = 0;
  bool Asvc = false;
  uint8_t Bsmod = 0;
  uint8_t Acmod = 0;
  bool LfeOn = false;
  uint8_t NumDepSub = 0;
  uint16_t ChanLoc = 0;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const EAC3&, const EAC3&) = default;
};

// Uncompressed integer PCM.
struct LPCM {
  bool LittleEndian = false;
  int BitDepth = 0;
  int SampleRate = 0;
  int ChannelCount = 0;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const LPCM&, const LPCM&) = default;
};

struct FLAC {
  flac::StreamInfo StreamInfo;

  [[nodiscard]] static constexpr bool IsVideo() { return false; }
  friend bool operator==(const FLAC&, const FLAC&) = default;
};

using Codec = std::variant<AV1, VP9, H265, H264, MPEG4Video, MPEG1Video, MJPEG, Opus, MPEG4Audio, MPEG1Audio, AC3,
                           EAC3, LPCM, FLAC>;

// True for the seven video records.
[[nodiscard]] inline bool IsVideo(const Codec& c) {
  return std::visit([](const auto& r) { return r.IsVideo(); }, c);
}

}  // namespace pelkora::mp4::codecs
