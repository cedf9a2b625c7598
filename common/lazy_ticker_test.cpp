/*
 * Runs start, wake and stop in several orders on a manual clock, and tells from the armed timers
 * and collected calls whether the task exists.
 */
#include "common/lazy_ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

// The task runs once the ticker is both started and woken, in either
// order, and never after Stop.
TEST(LazyTicker, RunsOnceStartedAndWoken) {
  struct Case {
    const char* name;
    bool wake_before, wake_after, stop_first;
    bool runs;
  };
  const Case cases[] = {
      {"never woken", false, false, false, false},
      {"woken before start", true, false, false, true},
      {"woken after start", false, true, false, true},
      {"stopped before the wake", false, true, true, false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    Runtime rt(2);
    testing::Collected<int> calls;
    std::atomic<int> count{0};
    // Declared after calls and count, so it is destroyed before the variables its function
    // captures by reference.
    LazyTicker ticker(rt, clock);
    if (c.wake_before) ticker.Wake();
    ticker.Start(5ms, [&] { calls.Add(++count); });
    if (c.stop_first) ticker.Stop();
    if (c.wake_after) ticker.Wake();
    if (c.runs) {
      // Waits until the timer is armed before moving the clock, so the 5ms step reaches it.
      ASSERT_EQ(clock.AwaitArmed(1), 1u) << c.name;
      EXPECT_EQ(clock.Advance(5ms), 1u) << c.name;
      EXPECT_EQ(calls.WaitFor(1), (std::vector<int>{1})) << c.name;
      ticker.Wake();  // a later wake changes nothing
    } else {
      EXPECT_EQ(clock.Armed(), 0u) << c.name;
      // An hour is 720,000 periods, so a ticker running by mistake would show up.
      EXPECT_EQ(clock.Advance(1h), 0u) << c.name;
    }
    // In the stop_first case this is a second Stop, which must do no harm.
    ticker.Stop();
    EXPECT_EQ(clock.Armed(), 0u) << c.name;
    ticker.Wake();
    EXPECT_EQ(clock.Armed(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace common
