#include "common/ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

// The n-th call comes no sooner than n periods after Start, and none after
// Stop has returned.
TEST(Ticker, CallsEveryPeriodUntilStopped) {
  Runtime rt(2);
  testing::Collected<int> calls;
  std::atomic<int> count{0};
  Ticker ticker(rt);
  const auto start = std::chrono::steady_clock::now();
  ticker.Start(5ms, [&] { calls.Add(++count); });
  const auto got = calls.WaitFor(3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 3), (std::vector<int>{1, 2, 3}));
  ticker.Stop();
  const int stopped = count;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count, stopped);
  EXPECT_EQ(calls.Now().size(), static_cast<size_t>(stopped));
}

// A ticker destroyed while running stops itself; one never started needs
// no Stop either.
TEST(Ticker, DestroyedWithoutStop) {
  Runtime rt(2);
  testing::Collected<int> calls;
  {
    Ticker ticker(rt);
    ticker.Start(1ms, [&] { calls.Add(1); });
    EXPECT_GE(calls.WaitFor(1).size(), 1u);
  }
  const size_t made = calls.Now().size();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.Now().size(), made);
  Ticker idle(rt);
}

}  // namespace
}  // namespace common
