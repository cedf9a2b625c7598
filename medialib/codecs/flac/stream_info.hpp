// The body of a FLAC STREAMINFO metadata block (RFC 9639 8.2): block and
// frame sizes, sample rate, channels, bit depth, total samples and the MD5 of
// the decoded audio. MP4 carries it in dfLa, RTMP in its FLAC sequence start,
// SDP as the "streaminfo" parameter.
//
//   StreamInfo si;
//   if (auto ok = si.Unmarshal(body); !ok) { ... }
//   auto out = si.Marshal();   // Result<Bytes>, 34 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::flac {

// Length of the STREAMINFO body.
inline constexpr size_t StreamInfoSize = 34;

struct StreamInfo {
  uint16_t MinBlockSize = 0;
  uint16_t MaxBlockSize = 0;
  uint32_t MinFrameSize = 0;  // 24 bits; 0 when unknown
  uint32_t MaxFrameSize = 0;  // 24 bits; 0 when unknown
  uint32_t SampleRate = 0;    // 20 bits, Hz
  uint8_t ChannelCount = 0;   // 1 to 8
  uint8_t BitDepth = 0;       // 1 to 32
  uint64_t TotalSamples = 0;  // 36 bits; 0 when unknown
  std::array<uint8_t, 16> MD5{};

  // Reads the first 34 bytes; later ones are ignored. Error: "not enough
  // bytes".
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  [[nodiscard]] static constexpr size_t MarshalSize() { return StreamInfoSize; }

  // Writes the 34 bytes into a buffer at least that long. Rejects values that
  // the fields can't hold: a channel count other than 1 to 8 ("invalid
  // channel count (%d)"), a bit depth other than 1 to 32 ("invalid bit depth
  // (%d)"), and sizes, rates and counts too wide for their bits.
  [[nodiscard]] common::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;

  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

}  // namespace pelkora::flac
