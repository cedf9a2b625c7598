// The codec of one RTMP track: what the track reader finds in a publisher's
// sequence headers and what the track writer announces.
//
// `Codec` is the closed set of descriptors. `ID` is the classic codec id of
// the FLV-style header for H.264, MPEG-4 audio, MPEG-1 audio, G.711 and LPCM,
// the FourCC of enhanced RTMP for the others.
//
//   codecs::Codec c = codecs::H264{sps, pps};
//   if (codecs::IsVideo(c)) ...; codecs::ID(c) == message::CodecH264
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "common/bytes.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"
#include "medialib/codecs/opus/id_header.hpp"
#include "rtmplib/message/message.hpp"

namespace marvoth::codecs {

struct H264 {
  common::Bytes SPS;
  common::Bytes PPS;
  static constexpr uint32_t ID() { return message::CodecH264; }
  static constexpr bool IsVideo() { return true; }
};

struct H265 {
  common::Bytes VPS;
  common::Bytes SPS;
  common::Bytes PPS;
  static constexpr uint32_t ID() { return message::FourCCHEVC; }
  static constexpr bool IsVideo() { return true; }
};

struct AV1 {
  static constexpr uint32_t ID() { return message::FourCCAV1; }
  static constexpr bool IsVideo() { return true; }
};

struct VP9 {
  static constexpr uint32_t ID() { return message::FourCCVP9; }
  static constexpr bool IsVideo() { return true; }
};

struct MPEG4Audio {
  std::shared_ptr<const pelkora::mpeg4audio::AudioSpecificConfig> Config;
  static constexpr uint32_t ID() { return message::CodecMPEG4Audio; }
  static constexpr bool IsVideo() { return false; }
};

struct MPEG1Audio {
  static constexpr uint32_t ID() { return message::CodecMPEG1Audio; }
  static constexpr bool IsVideo() { return false; }
};

struct G711 {
  bool MULaw = false;
  int ChannelCount = 1;
  [[nodiscard]] uint32_t ID() const { return MULaw ? message::CodecPCMU : message::CodecPCMA; }
  static constexpr bool IsVideo() { return false; }
};

struct LPCM {
  int BitDepth = 16;
  int SampleRate = 44100;
  int ChannelCount = 2;
  static constexpr uint32_t ID() { return message::CodecLPCM; }
  static constexpr bool IsVideo() { return false; }
};

struct Opus {
  // The channel mapping table, if any, is kept alive with the header.
  std::shared_ptr<const pelkora::opus::IDHeader> IDHeader;
  static constexpr uint32_t ID() { return message::FourCCOpus; }
  static constexpr bool IsVideo() { return false; }
};

struct AC3 {
  int SampleRate = 48000;
  int ChannelCount = 2;
  static constexpr uint32_t ID() { return message::FourCCAC3; }
  static constexpr bool IsVideo() { return false; }
};

struct FLAC {
  std::shared_ptr<const pelkora::flac::StreamInfo> StreamInfo;
  static constexpr uint32_t ID() { return message::FourCCFLAC; }
  static constexpr bool IsVideo() { return false; }
};

using Codec = std::variant<H264, H265, AV1, VP9, MPEG4Audio, MPEG1Audio, G711, LPCM, Opus, AC3, FLAC>;

inline uint32_t ID(const Codec& c) {
  return std::visit([](const auto& x) { return x.ID(); }, c);
}

inline bool IsVideo(const Codec& c) {
  return std::visit([](const auto& x) { return x.IsVideo(); }, c);
}

}  // namespace marvoth::codecs
