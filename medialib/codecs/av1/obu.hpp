// AV1 OBU headers and LEB128 numbers (AV1 Bitstream & Decoding Process
// Specification, sections 4.10.5 and 5.3).
//
// Every OBU begins with a one-byte header: the forbidden bit, the 4-bit OBU
// type, the extension flag, the has-size-field flag and a reserved bit. OBUs
// with an extension header (temporal and spatial layer ids) are not handled
// anywhere in this library and are refused.
//
// `LEB128` is the variable-length unsigned number of AV1: groups of 7 bits,
// least significant first, the top bit of a byte set when another follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::av1 {

// obu_type (AV1 section 6.2.2).
enum class OBUType : uint8_t {
  SequenceHeader = 1,
  TemporalDelimiter = 2,
  FrameHeader = 3,
  TileGroup = 4,
  Metadata = 5,
  Frame = 6,
  RedundantFrameHeader = 7,
  TileList = 8,
  Padding = 15,
};

struct OBUHeader {
  OBUType Type{};
  bool HasSize = false;  // obu_has_size_field

  // Reads the first byte of an OBU.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
};

// The type of the OBU whose header byte is given, without checking the rest.
[[nodiscard]] constexpr OBUType TypeOf(uint8_t header) { return static_cast<OBUType>((header >> 3) & 0x0F); }

struct LEB128 {
  uint32_t Value = 0;

  // Reads a number from the start of buf and returns the count of bytes it
  // took. At most 8 bytes are read; bits beyond 32 are dropped.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);

  // The count of bytes of the shortest form: 1 to 5.
  [[nodiscard]] size_t MarshalSize() const;

  // Writes the shortest form into buf, which must hold MarshalSize() bytes,
  // and returns the count of bytes written.
  size_t MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace pelkora::av1
