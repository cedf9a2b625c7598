// Timestamps between clock rates and durations, in 64 bits.
//
// A media clock's timestamp times 10^9 (or another clock's rate) leaves 64
// bits after a few hours, so every conversion divides first and scales the
// remainder apart, truncating toward zero:
//
//   common::MultiplyAndDivide(pts90k, 48000, 90000);         // 90 kHz -> 48 kHz
//   common::TicksToDuration(pts, 90000);                     // -> nanoseconds
//   common::DurationToTicks(std::chrono::seconds(2), 44100); // -> 88200
#pragma once

#include <chrono>
#include <cstdint>

namespace common {

// v in rate d as rate m: (v / d) * m + ((v mod d) * m) / d. `d` must not be 0.
[[nodiscard]] constexpr int64_t MultiplyAndDivide(int64_t v, int64_t m, int64_t d) {
  return (v / d) * m + ((v % d) * m) / d;
}

// A timestamp of `rate` ticks a second as a duration.
[[nodiscard]] constexpr std::chrono::nanoseconds TicksToDuration(int64_t ticks, int64_t rate) {
  return std::chrono::nanoseconds(MultiplyAndDivide(ticks, 1'000'000'000, rate));
}

// A duration as ticks of `rate` a second.
[[nodiscard]] constexpr int64_t DurationToTicks(std::chrono::nanoseconds d, int64_t rate) {
  return MultiplyAndDivide(d.count(), rate, 1'000'000'000);
}

// The same, rounded up to the next whole tick: a timestamp taken to a
// duration and back is that timestamp again, never the tick before it.
[[nodiscard]] constexpr int64_t DurationToTicksRoundedUp(std::chrono::nanoseconds d, int64_t rate) {
  const int64_t ns = d.count();
  const int64_t rest = (ns % 1'000'000'000) * rate;
  return (ns / 1'000'000'000) * rate + rest / 1'000'000'000 + (rest % 1'000'000'000 > 0 ? 1 : 0);
}

}  // namespace common
