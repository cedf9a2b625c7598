#include "internal/ntpestimator/ntpestimator.hpp"

#include <gtest/gtest.h>

namespace velm::ntpestimator {
namespace {

using namespace std::chrono;
using Time = Estimator::Time;

// An estimator at 90 kHz on a clock the test moves.
struct Fixture {
  Time now = sys_days{2024y / March / 5} + 14h;
  Estimator e;
  Fixture() {
    e.ClockRate = 90000;
    e.TimeNow = [this] { return now; };
  }
};

TEST(Estimator, FollowsTheTracksClock) {
  Fixture f;
  const Time t0 = f.now;
  EXPECT_EQ(f.e.Estimate(123456), t0);  // the first call: now

  f.now += 1s;
  EXPECT_EQ(f.e.Estimate(123456 + 90000), t0 + 1s);

  // A little lower (B-frames in presentation order): earlier than the last
  // result, within 5 s of now (87000 / 90000 s, truncated to nanoseconds).
  f.now += 10ms;
  EXPECT_EQ(f.e.Estimate(123456 + 90000 - 3000), t0 + 966666666ns);  // truncated

  // The track lags the server by up to 5 s: still its own spacing.
  f.now += 4s;
  EXPECT_EQ(f.e.Estimate(123456 + 2 * 90000), t0 + 2s);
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
    f.now += c.elapsed;
    const Time now = f.now;
    EXPECT_EQ(f.e.Estimate(1000 + c.pts_delta), now) << c.name;
    // The new reference holds for the next unit.
    f.now += 1s;
    EXPECT_EQ(f.e.Estimate(1000 + c.pts_delta + 90000), now + 1s) << c.name;
  }
}

TEST(Estimator, LargeDifferencesKeepExactSpacing) {
  Fixture f;
  f.e.ClockRate = 48000;
  const Time t0 = f.now;
  (void)f.e.Estimate(-5);
  // Three hours later at 48 kHz, plus 7 samples: no overflow, exact nanoseconds.
  f.now += 3h + 1s;
  EXPECT_EQ(f.e.Estimate(-5 + int64_t{3} * 3600 * 48000 + 7), t0 + 3h + 145833ns);
}

}  // namespace
}  // namespace velm::ntpestimator
