// KLV metadata over RTP (RFC 6597).
//
// A unit is one or more KLV items of SMPTE ST 336 (a 16-byte universal-label
// key beginning 06 0E 2B 34, a BER-encoded length, the value). `Encoder`
// (encoder.hpp) cuts a unit into as many packets as needed, the marker bit
// on the last; `Decoder` (decoder.hpp) gathers them back, recognising the
// start of a unit by its key prefix.
//
// The common contract (fields, Init, numbering, timestamps, sentinels) is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtpklv {

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// Largest unit a decoder gathers.
inline constexpr size_t MaxUnitSize = 1024 * 1024;

// A BER length field (ITU-T X.690 section 8.1.3) at the start of `buf`.
struct KLVLength {
  uint64_t Length = 0;
  size_t FieldSize = 0;  // bytes of the field itself
};

// Reads the short form (one byte below 0x80) or the long form (0x80 + n,
// then n bytes, n from 1 to 8). Fails with "invalid length field: %d bytes"
// for n of 0 (the indefinite form) or above 8, and with "insufficient data
// for length field".
[[nodiscard]] common::Result<KLVLength> ParseKLVLength(common::ByteView buf);

}  // namespace rivelka::format::rtpklv
