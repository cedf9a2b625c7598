/*
 * Converts between system-clock instants and NTP timestamps by shifting the epoch and rescaling
 * nanoseconds to 2^-32 s.
 */
#include "rtsplib/ntp/ntp.hpp"

#include <cmath>

namespace rivelka::ntp {
namespace {
// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint64_t EpochOffset = 2'208'988'800;
constexpr uint64_t NanosPerSecond = 1'000'000'000;
}  // namespace

uint64_t Encode(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Unsigned arithmetic: instants before 1900 wrap, as the format cannot hold them.
  const uint64_t n = static_cast<uint64_t>(ns) + EpochOffset * NanosPerSecond;
  const uint64_t seconds = n / NanosPerSecond;
  // 250,000,000 ns gives 2^30. The largest remainder, 999,999,999 ns, rounds to 4,294,967,292,
  // still below 2^32, so rounding never spills into the seconds.
  const auto fraction = static_cast<uint64_t>(
      std::round(static_cast<double>(n % NanosPerSecond) * 4294967296.0 / static_cast<double>(NanosPerSecond)));
  return (seconds << 32) | fraction;
}

Time Decode(uint64_t v) {
  const auto seconds = static_cast<int64_t>(v >> 32) - static_cast<int64_t>(EpochOffset);
  // The product stays below 2^32 * 10^9, about 4.3e18, and so fits in 64 bits.
  const auto nanos = static_cast<int64_t>(((v & 0xFFFFFFFF) * NanosPerSecond) >> 32);
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace rivelka::ntp
