// OBU header bytes of the AV1 payload tests (type << 3; no extension, no
// size field).
#pragma once

#include <cstdint>

namespace rivelka::format::rtpav1::testing {

inline constexpr uint8_t kSequenceHeader = 1 << 3;
inline constexpr uint8_t kTemporalDelimiter = 2 << 3;
inline constexpr uint8_t kFrame = 6 << 3;

}  // namespace rivelka::format::rtpav1::testing
