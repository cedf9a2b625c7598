// The MPEG-4 audio decoder configuration (AudioSpecificConfig with its
// GASpecificConfig, ISO/IEC 14496-3 1.6.2.1 and 4.4.1).
//
// This is the codec configuration of every AAC track: the SDP "config", the
// esds of MP4, the MPEG-TS codec record, the AAC sequence header of RTMP, and
// the layers of an LATM StreamMuxConfig, which embeds it at any bit position.
// Only the subset the server carries is read: AAC LC, optionally behind an
// explicit SBR (5) or PS (29) signal; nothing after the extensionFlag (no
// program config element, no extension data).
//
//   AudioSpecificConfig conf;
//   if (auto ok = conf.Unmarshal(bytes); !ok) { ... ok.error() ... }
//   auto out = conf.Marshal();   // Result<Bytes>
//
// Reading fills the fields the bitstream carries and leaves the others as they
// were, so read into a new record. Writing rejects values that don't fit
// their fields instead of corrupting the neighbouring bits.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpeg4audio {

// An MPEG-4 audio object type number (ISO/IEC 14496-3 Table 1.17). Values
// without a name here are legal too.
enum class ObjectType : int {
  AACMain = 1,
  AACLC = 2,
  AACSSR = 3,
  AACLTP = 4,
  SBR = 5,
  PS = 29,
};

struct AudioSpecificConfig {
  ObjectType Type{};             // object type of the core coder; 2 after reading
  int SampleRate = 0;            // sampling frequency of the core coder, Hz
  uint8_t ChannelConfig = 0;     // the 4-bit channelConfiguration as carried
  int ChannelCount = 0;          // 0 (layout given elsewhere), 1 to 6, or 8
  ObjectType ExtensionType{};    // SBR or PS when signalled explicitly up front, else 0
  int ExtensionSampleRate = 0;   // output frequency of the extension, Hz
  bool FrameLengthFlag = false;  // true: 960-sample frames
  bool DependsOnCoreCoder = false;
  uint16_t CoreCoderDelay = 0;   // 14 bits, meaningful when DependsOnCoreCoder

  // Reads from bit 0; bytes after the extensionFlag are ignored.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Reads from the caller's bit position; on success the position stands right
  // after the extensionFlag. Errors: "not enough bits", "unsupported object
  // type: %d", "invalid sample rate index (%d)", "invalid sample rate: 0"
  // (an explicit frequency of 0 Hz), "unsupported channel configuration
  // (%d)", "invalid extension sample rate index: %d", "extensionFlag is
  // unsupported".
  [[nodiscard]] common::Status UnmarshalFromPos(common::ByteView buf, int64_t& pos);

  // The configuration in the fewest whole bytes, the last one zero-padded.
  // Fails with "invalid channel count (%d)" for a count other than 0 to 6 or
  // 8, and rejects values too wide for their fields.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  // Length of the written form in bits and in bytes.
  [[nodiscard]] int MarshalSizeBits() const;
  [[nodiscard]] int MarshalSize() const { return (MarshalSizeBits() + 7) / 8; }

  // Writes at a bit position of a zero-filled buffer that has room for
  // MarshalSizeBits() bits (as LATM does); nothing is written on error.
  [[nodiscard]] common::Status MarshalToBits(std::span<uint8_t> buf, int64_t& pos) const;

  friend bool operator==(const AudioSpecificConfig&, const AudioSpecificConfig&) = default;
};

namespace detail {

// The sampling frequencies of ISO/IEC 14496-3 Table 1.18 by index 0 to 12.
inline constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};

// The index of a table frequency, or -1 for a frequency that needs the escape.
constexpr int SampleRateIndex(int rate) {
  for (int i = 0; i < 13; ++i) {
    if (kSampleRates[i] == rate) return i;
  }
  return -1;
}

// The channel count of a channelConfiguration: 0 to 6 as themselves, 7 gives 8.
// -1 for the reserved configurations 8 to 15.
constexpr int ChannelCountOf(int config) {
  if (config >= 0 && config <= 6) return config;
  if (config == 7) return 8;
  return -1;
}

// The channelConfiguration of a channel count, or -1.
constexpr int ChannelConfigOf(int count) {
  if (count >= 0 && count <= 6) return count;
  if (count == 8) return 7;
  return -1;
}

}  // namespace detail
}  // namespace pelkora::mpeg4audio
