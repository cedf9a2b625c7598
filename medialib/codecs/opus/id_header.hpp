// The Opus identification header (RFC 7845 5.1), as RTMP's enhanced audio
// sequence start carries it.
//
//   IDHeader h;
//   if (auto ok = h.Unmarshal(bytes); !ok) { ... }
//   common::Bytes out = h.Marshal();
//
// Multi-byte fields are little-endian, as in the Ogg identification header.
// `ChannelMappingTable` is every byte after the 19 fixed ones; after
// `Unmarshal` it is a view into the input, which the caller keeps unchanged
// while the record is in use (copy it to keep the record longer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::opus {

struct IDHeader {
  uint8_t Version = 0;  // 1 after reading; written as 1 whatever it holds
  uint8_t ChannelCount = 0;
  uint16_t PreSkip = 0;          // 48 kHz samples to drop at the start
  uint32_t InputSampleRate = 0;  // Hz, informational
  int16_t OutputGain = 0;        // Q7.8 dB
  uint8_t ChannelMappingFamily = 0;
  common::ByteView ChannelMappingTable;

  // Errors: "not enough bytes" (fewer than 19), "magic signature not
  // corresponds", "invalid version: %v".
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  [[nodiscard]] size_t MarshalSize() const { return 19 + ChannelMappingTable.size(); }

  // Writes MarshalSize() bytes into a buffer at least that long and returns
  // the count.
  size_t MarshalTo(std::span<uint8_t> buf) const;

  [[nodiscard]] common::Bytes Marshal() const;
};

}  // namespace pelkora::opus
