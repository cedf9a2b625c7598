#include "internal/counterdumper/counterdumper.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/test_util.hpp"

namespace velm::counterdumper {
namespace {

using namespace std::chrono_literals;

// The reports a dumper made, for the test thread to wait on.
using Reports = common::testing::Collected<uint64_t>;

TEST(CounterDumper, OneReportPerPeriodOfWhatWasCounted) {
  common::Runtime rt(2);
  Reports reports;
  Dumper d(rt);
  d.Period = 20ms;
  d.OnReport = [&](uint64_t n) { reports.Add(n); };
  // Counted before the first tick: one report of the sum.
  for (int i = 0; i < 5; ++i) d.Increase();
  d.Add(10);
  EXPECT_EQ(d.Get(), 15u);
  d.Start();
  EXPECT_EQ(reports.WaitFor(1), (std::vector<uint64_t>{15}));

  // Quiet periods make no report.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports.Now(), (std::vector<uint64_t>{15}));

  d.Add(3);
  EXPECT_EQ(reports.WaitFor(2), (std::vector<uint64_t>{15, 3}));
  EXPECT_EQ(d.Get(), 18u);
  d.Stop();
}

TEST(CounterDumper, StopDropsWhatWasNotReported) {
  common::Runtime rt(2);
  Reports reports;
  Dumper d(rt);  // one report a second: Stop comes first
  d.OnReport = [&](uint64_t n) { reports.Add(n); };
  d.Start();
  d.Increase();
  d.Add(4);
  d.Stop();
  EXPECT_TRUE(reports.Now().empty());
  EXPECT_EQ(d.Get(), 5u);
  d.Increase();  // still counted after Stop
  EXPECT_EQ(d.Get(), 6u);
}

// Counting from many threads while reports are taken: nothing is lost.
TEST(CounterDumper, ConcurrentCounting) {
  common::Runtime rt(2);
  std::atomic<uint64_t> reported{0};
  Dumper d(rt);
  d.Period = 1ms;
  d.OnReport = [&](uint64_t n) {
    EXPECT_GT(n, 0u);
    reported += n;
  };
  d.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&d] {
      for (int i = 0; i < 2000; ++i) d.Increase();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.Get(), 8000u);
  for (int i = 0; i < 1000 && reported < 8000; ++i) std::this_thread::sleep_for(5ms);
  d.Stop();
  EXPECT_EQ(reported, 8000u);
}

}  // namespace
}  // namespace velm::counterdumper
