// Absolute times in the 64-bit NTP timestamp format (RFC 5905 section 6):
// seconds since 1 January 1900 in the high 32 bits, the fraction of a second
// in units of 2^-32 s in the low 32 bits. RTCP sender reports and MIKEY
// timestamps carry them.
//
// Times are wall-clock (system clock) instants. `Decode` reads the 32-bit
// seconds in the first NTP era (1900 to 2036).
#pragma once

#include <chrono>
#include <cstdint>

namespace rivelka::ntp {

using Time = std::chrono::system_clock::time_point;

[[nodiscard]] uint64_t Encode(Time t);
[[nodiscard]] Time Decode(uint64_t v);

}  // namespace rivelka::ntp
