#include "internal/ntpestimator/ntpestimator.hpp"

#include <gtest/gtest.h>

namespace velm::ntpestimator {
namespace {

using namespace std::chrono;
using Time = Estimator::Time;

// An estimator at 90 kHz on a clock the test moves.
struct Fixture {
  common::ManualClock clock;
  Estimator e;
  Fixture() {
    clock.SetWall(sys_days{2024y / March / 5} + 14h);
    e.ClockRate = 90000;
    e.WallClock = &clock;
  }
  Time Now() const { return clock.WallNow(); }
};

TEST(Estimator, FollowsTheTracksClock) {
  Fixture f;
  const Time t0 = f.Now();
  EXPECT_EQ(f.e.Estimate(123456), t0);  // the first call: now

  f.clock.Advance(1s);
  EXPECT_EQ(f.e.Estimate(123456 + 90000), t0 + 1s);

  // A little lower (B-frames in presentation order): earlier than the last
  // result, within 5 s of now (87000 / 90000 s, truncated to nanoseconds).
  f.clock.Advance(10ms);
  EXPECT_EQ(f.e.Estimate(123456 + 90000 - 3000), t0 + 966666666ns);  // truncated

  // The track lags the server by up to 5 s: still its own spacing.
  f.clock.Advance(4s);
  EXPECT_EQ(f.e.Estimate(123456 + 2 * 90000), t0 + 2s);
}

// Anchored at a sender's times, which lead the wall clock by 80 ms: they
// run on with their spacing, 200 ms more lead are taken, then the estimate
// anchors at the wall clock and leads no more.
TEST(Estimator, TakesUpTheTimesOfTheTrack) {
  Fixture f;
  const Time t0 = f.Now();
  f.e.Anchor(1000, t0 + 80ms);
  EXPECT_EQ(f.e.Estimate(1000 + 9000), t0 + 180ms);  // 100 ms later, on the clock that has not moved
  EXPECT_EQ(f.e.Estimate(1000 + 18000), t0 + 280ms);
  EXPECT_EQ(f.e.Estimate(1000 + 27000), t0);  // 380 ms ahead: too far
  f.clock.Advance(10ms);
  EXPECT_EQ(f.e.Estimate(1000 + 27000 + 900), t0 + 10ms);
  EXPECT_EQ(f.e.Estimate(1000 + 27000 + 9000), t0 + 10ms);  // no lead after that

  Fixture g;
  g.e.Anchor(0, g.Now() + 6s);  // beyond any plausible lead: not taken
  EXPECT_EQ(g.e.Estimate(90000), g.Now());
}

TEST(Estimator, ReanchorsWhenImplausible) {
  struct Case {
    const char* name;
    int64_t pts_delta;     // after a first call at pts 1000
    nanoseconds elapsed;   // wall time between the calls
  };
  const Case cases[] = {
      {"clock runs ahead", 2 * 90000, 1s},
      {"burst: arrives before its spacing", 90000, 500ms},
      {"10 s behind the previous", -10 * 90000, 10ms},
      {"lags more than 5 s after a pause", 90000, 7s},
      {"huge jump", int64_t{1} << 62, 1s},
  };
  for (const auto& c : cases) {
    Fixture f;
    (void)f.e.Estimate(1000);
    f.clock.Advance(c.elapsed);
    const Time now = f.Now();
    EXPECT_EQ(f.e.Estimate(1000 + c.pts_delta), now) << c.name;
    // The new reference holds for the next unit.
    f.clock.Advance(1s);
    EXPECT_EQ(f.e.Estimate(1000 + c.pts_delta + 90000), now + 1s) << c.name;
  }
}

TEST(Estimator, LargeDifferencesKeepExactSpacing) {
  Fixture f;
  f.e.ClockRate = 48000;
  const Time t0 = f.Now();
  (void)f.e.Estimate(-5);
  // Three hours later at 48 kHz, plus 7 samples: no overflow, exact nanoseconds.
  f.clock.Advance(3h + 1s);
  EXPECT_EQ(f.e.Estimate(-5 + int64_t{3} * 3600 * 48000 + 7), t0 + 3h + 145833ns);
}

}  // namespace
}  // namespace velm::ntpestimator
