#include "common/ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

// The n-th call comes at the n-th point after Start, points missed are
// dropped rather than made up, and none comes after Stop has returned.
TEST(Ticker, CallsEveryPeriodUntilStopped) {
  ManualClock clock;
  Runtime rt(2);
  testing::Collected<int> calls;
  std::atomic<int> count{0};
  Ticker ticker(rt, clock);
  const auto start = clock.Now();
  ticker.Start(5ms, [&] { calls.Add(++count); });
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.NextDeadline(), start + 5ms);
  EXPECT_EQ(clock.Advance(4ms), 0u);  // not yet
  EXPECT_EQ(clock.Advance(1ms), 1u);
  EXPECT_EQ(calls.WaitFor(1), (std::vector<int>{1}));
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.NextDeadline(), start + 10ms);

  // Late by more than two periods: one call, then the next fixed point.
  EXPECT_EQ(clock.Advance(17ms), 1u);  // at 22 ms
  EXPECT_EQ(calls.WaitFor(2), (std::vector<int>{1, 2}));
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.NextDeadline(), start + 25ms);

  ticker.Stop();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(clock.Advance(1h), 0u);
  EXPECT_EQ(calls.Now().size(), 2u);
}

// A ticker destroyed while running stops itself; one never started needs
// no Stop either.
TEST(Ticker, DestroyedWithoutStop) {
  ManualClock clock;
  Runtime rt(2);
  testing::Collected<int> calls;
  {
    Ticker ticker(rt, clock);
    ticker.Start(1ms, [&] { calls.Add(1); });
    ASSERT_EQ(clock.AwaitArmed(1), 1u);
    clock.Advance(1ms);
    EXPECT_EQ(calls.WaitFor(1).size(), 1u);
  }
  EXPECT_EQ(clock.Advance(1h), 0u);
  EXPECT_EQ(calls.Now().size(), 1u);
  Ticker idle(rt, clock);
}

// On the steady clock (the program's), the calls come too.
TEST(Ticker, SteadyClock) {
  Runtime rt(2);
  testing::Collected<int> calls;
  Ticker ticker(rt);
  ticker.Start(1ms, [&] { calls.Add(1); });
  EXPECT_GE(calls.WaitFor(2).size(), 2u);
  ticker.Stop();
}

}  // namespace
}  // namespace common
