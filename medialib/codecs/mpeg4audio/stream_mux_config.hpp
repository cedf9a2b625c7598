// The LATM multiplex configuration (StreamMuxConfig, ISO/IEC 14496-3
// 1.7.3.1): which programs and layers the AudioMuxElements of a stream carry,
// each layer with its AudioSpecificConfig and frame-length coding.
//
// It is the "config" of the MP4A-LATM format in SDP and may also travel inside
// the elements themselves (see audio_mux_element.hpp).
//
//   StreamMuxConfig smc;
//   if (auto ok = smc.Unmarshal(config_bytes); !ok) { ... }
//   const AudioSpecificConfig& asc = *smc.Programs[0].Layers[0].AudioSpecificConfig;
//
// Only audioMuxVersion 0 with allStreamsSameTimeFraming 1 is read. Many SDP
// senders end the configuration right after the first AudioSpecificConfig;
// such a short form reads as frame length type 0 with buffer fullness 255.
// A layer that reuses the previous layer's configuration (useSameConfig) has
// no AudioSpecificConfig of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

namespace pelkora::mpeg4audio {

struct StreamMuxConfigLayer {
  // Absent when the layer reuses the previous configuration (useSameConfig).
  std::optional<::pelkora::mpeg4audio::AudioSpecificConfig> AudioSpecificConfig;
  uint64_t FrameLengthType = 0;            // 0 to 7
  uint64_t LatmBufferFullness = 0;         // 8 bits, frame length type 0
  uint64_t FrameLength = 0;                // 9 bits, frame length type 1
  uint64_t CELPframeLengthTableIndex = 0;  // 6 bits, frame length types 3 to 5
  bool HVXCframeLengthTableIndex = false;  // frame length types 6 and 7

  friend bool operator==(const StreamMuxConfigLayer&, const StreamMuxConfigLayer&) = default;
};

struct StreamMuxConfigProgram {
  std::vector<StreamMuxConfigLayer> Layers;  // 1 to 8

  friend bool operator==(const StreamMuxConfigProgram&, const StreamMuxConfigProgram&) = default;
};

struct StreamMuxConfig {
  uint64_t NumSubFrames = 0;  // each element carries NumSubFrames + 1 subframes
  std::vector<StreamMuxConfigProgram> Programs;  // 1 to 16
  bool OtherDataPresent = false;
  uint32_t OtherDataLenBits = 0;  // meaningful when OtherDataPresent
  bool CRCCheckPresent = false;
  uint8_t CRCCheckSum = 0;        // meaningful when CRCCheckPresent

  // Reads from bit 0 and requires the bytes to end with the byte that holds
  // the last bit read ("detected unread bytes"). Other errors: "not enough
  // bits", "audioMuxVersion = 1 is not supported", "allStreamsSameTimeFraming
  // = 0 is not supported", and those of AudioSpecificConfig.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Reads at the caller's bit position, leaving it after the last bit read.
  [[nodiscard]] common::Status UnmarshalBits(common::ByteView buf, int64_t& pos);

  // The configuration in the fewest whole bytes. Fails with the errors of
  // AudioSpecificConfig's writer, and rejects a record that the bitstream
  // can't express (no program, a program without layers, more than 16
  // programs or 8 layers, a first layer without AudioSpecificConfig, values
  // too wide for their fields).
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  [[nodiscard]] int64_t MarshalSizeBits() const;
  [[nodiscard]] int64_t MarshalSize() const { return (MarshalSizeBits() + 7) / 8; }

  // Writes at a bit position of a zero-filled buffer with room for
  // MarshalSizeBits() bits; after an error the buffer holds partial bits.
  [[nodiscard]] common::Status MarshalToBits(std::span<uint8_t> buf, int64_t& pos) const;

  friend bool operator==(const StreamMuxConfig&, const StreamMuxConfig&) = default;
};

}  // namespace pelkora::mpeg4audio
