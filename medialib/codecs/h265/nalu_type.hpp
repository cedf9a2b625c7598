// H.265 NAL unit types (ITU-T H.265 table 7-1, plus the aggregation and
// fragmentation units of RFC 7798) and the random-access test of an access
// unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.hpp"

namespace pelkora::h265 {

// Enumerators keep the names of H.265 table 7-1.
enum class NALUType : uint8_t {
  TRAIL_N = 0,
  TRAIL_R = 1,
  TSA_N = 2,
  TSA_R = 3,
  STSA_N = 4,
  STSA_R = 5,
  RADL_N = 6,
  RADL_R = 7,
  RASL_N = 8,
  RASL_R = 9,
  BLA_W_LP = 16,
  BLA_W_RADL = 17,
  BLA_N_LP = 18,
  IDR_W_RADL = 19,
  IDR_N_LP = 20,
  CRA_NUT = 21,
  VPS_NUT = 32,
  SPS_NUT = 33,
  PPS_NUT = 34,
  AUD_NUT = 35,
  EOS_NUT = 36,
  EOB_NUT = 37,
  FD_NUT = 38,
  PREFIX_SEI_NUT = 39,
  SUFFIX_SEI_NUT = 40,
  AggregationUnit = 48,
  FragmentationUnit = 49,
};

// The type of a NAL unit: bits 1 to 6 of the first byte of its two-byte header.
constexpr NALUType TypeOf(uint8_t first_header_byte) { return static_cast<NALUType>((first_header_byte >> 1) & 0x3F); }

// The label of a type ("IDR_W_RADL", "FragmentationUnit"), or "unknown (N)".
std::string String(NALUType t);

// Whether decoding can start at this access unit (its NAL units in decode
// order): it holds an IDR or CRA slice. BLA slices don't count.
[[nodiscard]] bool IsRandomAccess(std::span<const common::ByteView> au);

}  // namespace pelkora::h265
