#include "internal/ntpestimator/ntpestimator.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

namespace velm::ntpestimator {

namespace {

constexpr auto kMaxLag = std::chrono::seconds(5);
// What an anchored estimate may lead the wall clock by beyond the lead it
// was anchored with.
constexpr auto kAnchorJitter = std::chrono::milliseconds(200);

// A span this long is never plausible, and bounding it keeps the arithmetic
// below from overflowing.
constexpr int64_t kMaxSeconds = int64_t{1} << 32;

// The timestamp difference as a duration: whole seconds plus the remainder,
// each division truncating toward zero, so that large differences do not
// overflow. Nothing for an implausibly large difference.
std::optional<std::chrono::nanoseconds> ToDuration(int64_t diff, int64_t rate) {
  const int64_t secs = diff / rate;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
  const int64_t rem = diff % rate;
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(rem * 1'000'000'000 / rate);
}

}  // namespace

Estimator::Time Estimator::Estimate(int64_t pts) {
  assert(ClockRate > 0);
  const Time now = WallClock->WallNow();

  if (ref_ntp_ != Time{}) {
    // Timestamps wrap like the source's own counters: compute the difference
    // modulo 2^64.
    const auto diff = static_cast<int64_t>(static_cast<uint64_t>(pts) - static_cast<uint64_t>(ref_pts_));
    if (const auto d = ToDuration(diff, ClockRate)) {
      const Time candidate = ref_ntp_ + std::chrono::duration_cast<Time::duration>(*d);
      if (candidate <= now + lead_ && candidate >= now - kMaxLag) return candidate;
    }
  }

  ref_ntp_ = now;
  ref_pts_ = pts;
  lead_ = std::chrono::nanoseconds(0);
  return now;
}

void Estimator::Anchor(int64_t pts, Time ntp) {
  const Time now = WallClock->WallNow();
  // Times further ahead or behind than the estimator ever allows are not
  // taken up: the next estimate anchors at the wall clock.
  if (ntp > now + kMaxLag || ntp < now - kMaxLag) return;
  ref_pts_ = pts;
  ref_ntp_ = ntp;
  lead_ = std::max<std::chrono::nanoseconds>(ntp - now, std::chrono::nanoseconds(0)) + kAnchorJitter;
}

}  // namespace velm::ntpestimator
