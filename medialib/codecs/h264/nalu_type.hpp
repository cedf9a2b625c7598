// H.264 NAL unit types (ISO/IEC 14496-10 table 7-1, plus the RTP
// packetisation types 24 to 29 of RFC 6184).
#pragma once

#include <cstdint>
#include <string>

namespace pelkora::h264 {

enum class NALUType : uint8_t {
  NonIDR = 1,
  DataPartitionA = 2,
  DataPartitionB = 3,
  DataPartitionC = 4,
  IDR = 5,
  SEI = 6,
  SPS = 7,
  PPS = 8,
  AccessUnitDelimiter = 9,
  EndOfSequence = 10,
  EndOfStream = 11,
  FillerData = 12,
  SPSExtension = 13,
  Prefix = 14,
  SubsetSPS = 15,
  Reserved16 = 16,
  Reserved17 = 17,
  Reserved18 = 18,
  SliceLayerWithoutPartitioning = 19,
  SliceExtension = 20,
  SliceExtensionDepth = 21,
  Reserved22 = 22,
  Reserved23 = 23,
  STAPA = 24,
  STAPB = 25,
  MTAP16 = 26,
  MTAP24 = 27,
  FUA = 28,
  FUB = 29,
};

// The type of a NAL unit: the low 5 bits of its header byte.
constexpr NALUType TypeOf(uint8_t header) { return static_cast<NALUType>(header & 0x1F); }

// The label of a type ("IDR", "FU-A"), or "unknown (N)".
std::string String(NALUType t);

}  // namespace pelkora::h264
