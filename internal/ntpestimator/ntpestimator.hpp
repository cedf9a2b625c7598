// Absolute times for the timestamps of a track whose source supplies none.
//
//   ntpestimator::Estimator e;
//   e.ClockRate = 90000;
//   auto ntp = e.Estimate(unit_pts);
//
// The estimate follows the track's own clock while that stays plausible
// against the server's wall clock: consecutive timestamps keep their exact
// spacing as long as the result is not in the future and not more than 5 s in
// the past. Otherwise (the first call, a track that runs ahead or arrives in a
// burst, one that falls 5 s behind after a pause or a jump back) the
// estimator re-anchors at the current time and returns it.
//
// Not locked: one task uses an estimator at a time.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace velm::ntpestimator {

class Estimator {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The track's clock rate in Hz; set by the creator, never 0.
  int ClockRate = 0;
  // The wall clock; not owned.
  common::WallClock* WallClock = &common::SystemClock();

  // The absolute time of a timestamp in ClockRate units.
  [[nodiscard]] Time Estimate(int64_t pts);
  // Takes up the times a track had before the estimator: later timestamps
  // keep their spacing from `pts` at `ntp`. Those times may lead the wall
  // clock (a sender's clock, its latency): the estimate may lead it as far
  // as they did, and a little more for jitter, until it re-anchors.
  void Anchor(int64_t pts, Time ntp);

 private:
  Time ref_ntp_{};  // the zero time: no reference yet
  int64_t ref_pts_ = 0;
  // How far an estimate may lead the wall clock.
  std::chrono::nanoseconds lead_{0};
};

}  // namespace velm::ntpestimator
