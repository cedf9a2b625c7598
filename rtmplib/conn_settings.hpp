// The settings that both ends of a connection of this library announce: the
// acknowledgement window and peer bandwidth, the chunk size, and the message
// stream that publish and play use (the one createStream answers with).
#pragma once

#include <cstdint>

namespace marvoth {

inline constexpr uint32_t windowAndBandwidth = 2500000;
inline constexpr uint32_t chunkSize = 65536;
inline constexpr uint32_t messageStream1 = 0x01000000;

}  // namespace marvoth
