// The codecs an MPEG-TS track can carry, one record each behind `Codec`.
//
// A track holds its codec by shared pointer; users tell the records apart
// by their kind:
//
//   auto aac = std::make_shared<codecs::MPEG4Audio>();
//   aac->Config = config;
//   track->Codec = aac;
//   ...
//   switch (track->Codec->Kind()) { case codecs::Kind::MPEG4Audio: ... }
//   if (const auto* a = codecs::As<codecs::MPEG4Audio>(*track->Codec)) { ... }
//
// The set is closed: only the records below can be made, so every user can
// handle all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"
#include "medialib/formats/mpegts/descriptor.hpp"
#include "medialib/formats/mpegts/substructs/opus.hpp"

namespace pelkora::mpegts::codecs {

struct H264;
struct H265;
struct MPEG4Video;
struct MPEG1Video;
struct Opus;
struct MPEG4Audio;
struct MPEG4AudioLATM;
struct MPEG1Audio;
struct AC3;
struct EAC3;
struct KLV;
struct DVBSubtitle;
struct Unsupported;

// One per record below.
enum class Kind : uint8_t {
  H264,
  H265,
  MPEG4Video,
  MPEG1Video,
  Opus,
  MPEG4Audio,
  MPEG4AudioLATM,
  MPEG1Audio,
  AC3,
  EAC3,
  KLV,
  DVBSubtitle,
  Unsupported,
};

class Codec {
 public:
  virtual ~Codec() = default;
  [[nodiscard]] virtual bool IsVideo() const = 0;
  [[nodiscard]] codecs::Kind Kind() const noexcept { return kind_; }

 private:
  explicit Codec(codecs::Kind kind) noexcept : kind_(kind) {}
  codecs::Kind kind_;
  friend struct H264;
  friend struct H265;
  friend struct MPEG4Video;
  friend struct MPEG1Video;
  friend struct Opus;
  friend struct MPEG4Audio;
  friend struct MPEG4AudioLATM;
  friend struct MPEG1Audio;
  friend struct AC3;
  friend struct EAC3;
  friend struct KLV;
  friend struct DVBSubtitle;
  friend struct Unsupported;
};

struct H264 final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::H264;
  H264() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return true; }
};

struct H265 final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::H265;
  H265() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return true; }
};

// MPEG-4 Visual.
struct MPEG4Video final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::MPEG4Video;
  MPEG4Video() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return true; }
};

// MPEG-1 and MPEG-2 video.
struct MPEG1Video final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::MPEG1Video;
  MPEG1Video() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return true; }
};

struct Opus final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::Opus;
  Opus() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }

  // The PMT's Opus audio descriptor; when absent the writer describes the
  // stream by ChannelCount alone.
  std::shared_ptr<substructs::OpusAudioDescriptor> Desc;
  int ChannelCount = 0;
};

// AAC in ADTS.
struct MPEG4Audio final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::MPEG4Audio;
  MPEG4Audio() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }

  mpeg4audio::AudioSpecificConfig Config;

  // The operations of Config.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf) { return Config.Unmarshal(buf); }
  [[nodiscard]] common::Status UnmarshalFromPos(common::ByteView buf, int64_t& pos) {
    return Config.UnmarshalFromPos(buf, pos);
  }
  [[nodiscard]] common::Result<common::Bytes> Marshal() const { return Config.Marshal(); }
};

// AAC in LATM/LOAS.
struct MPEG4AudioLATM final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::MPEG4AudioLATM;
  MPEG4AudioLATM() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }
};

// MPEG-1 audio layers II and III.
struct MPEG1Audio final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::MPEG1Audio;
  MPEG1Audio() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }
};

struct AC3 final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::AC3;
  AC3() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }
  int SampleRate = 0;
  int ChannelCount = 0;
};

struct EAC3 final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::EAC3;
  EAC3() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }
  int SampleRate = 0;
  int ChannelCount = 0;
};

// KLV metadata (SMPTE ST 336): synchronous in metadata access-unit cells
// with timestamps, or asynchronous in private stream 1 without them.
struct KLV final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::KLV;
  KLV() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }
  bool Synchronous = false;
};

struct DVBSubtitle final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::DVBSubtitle;
  DVBSubtitle() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }
  std::vector<DescriptorSubtitlingItem> Items;
};

// An elementary stream of no known codec; only reading produces it.
struct Unsupported final : Codec {
  static constexpr codecs::Kind kind = codecs::Kind::Unsupported;
  Unsupported() noexcept : Codec(kind) {}
  [[nodiscard]] bool IsVideo() const override { return false; }
};

// The codec as its record T, or null when it is of another kind.
template <typename T>
[[nodiscard]] const T* As(const Codec& c) noexcept {
  return c.Kind() == T::kind ? static_cast<const T*>(&c) : nullptr;
}

}  // namespace pelkora::mpegts::codecs
