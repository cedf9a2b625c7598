#include "internal/counterdumper/counterdumper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/counterdumper/dumper_test_util.hpp"

namespace velm::counterdumper {
namespace {

using namespace std::chrono_literals;

class CounterDumperTest : public DumperTest<uint64_t> {
 protected:
  void Start(Dumper& d) {
    d.OnReport = [this](uint64_t n) { reports.Add(n); };
    d.Start();
  }
};

TEST_F(CounterDumperTest, OneReportPerPeriodOfWhatWasCounted) {
  Dumper d(rt, clock);
  // Counted before the first tick: one report of the sum.
  for (int i = 0; i < 5; ++i) d.Increase();
  d.Add(10);
  EXPECT_EQ(d.Get(), 15u);
  Start(d);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(999ms), 0u);  // not a period yet
  ASSERT_EQ(clock.Advance(1ms), 1u);
  EXPECT_EQ(reports.WaitFor(1), (std::vector<uint64_t>{15}));

  // Quiet periods make no report: the timer fires, nothing is reported.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Tick(d), 1u);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);  // the last quiet period has been handled
  EXPECT_EQ(reports.Now(), (std::vector<uint64_t>{15}));

  d.Add(3);
  ASSERT_EQ(Tick(d), 1u);
  EXPECT_EQ(reports.WaitFor(2), (std::vector<uint64_t>{15, 3}));
  EXPECT_EQ(d.Get(), 18u);
  d.Stop();
}

TEST_F(CounterDumperTest, StopDropsWhatWasNotReported) {
  Dumper d(rt, clock);
  Start(d);
  d.Increase();
  d.Add(4);
  d.Stop();
  EXPECT_EQ(clock.Advance(1h), 0u);
  EXPECT_TRUE(reports.Now().empty());
  EXPECT_EQ(d.Get(), 5u);
  d.Increase();  // still counted after Stop
  EXPECT_EQ(d.Get(), 6u);
}

// A dumper that counts nothing runs no task: no timer is armed until the
// first count, which is then reported a period later.
TEST_F(CounterDumperTest, NoTimerUntilTheFirstCount) {
  Dumper d(rt, clock);
  Start(d);
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(clock.Advance(1h), 0u);
  d.Add(2);
  ASSERT_EQ(Tick(d), 1u);
  EXPECT_EQ(reports.WaitFor(1), (std::vector<uint64_t>{2}));
  d.Stop();

  // Stopped before anything was counted: nothing starts afterwards.
  Dumper quiet(rt, clock);
  quiet.Start();
  quiet.Stop();
  quiet.Increase();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(quiet.Get(), 1u);
}

// Counting from many threads while reports are taken: nothing is lost.
TEST_F(CounterDumperTest, ConcurrentCounting) {
  std::atomic<uint64_t> reported{0};
  Dumper d(rt, clock);
  d.OnReport = [&](uint64_t n) {
    EXPECT_GT(n, 0u);
    reported += n;
  };
  d.Start();
  std::atomic<bool> done{false};
  std::thread ticks([&] {
    while (!done) Tick(d);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&d] {
      for (int i = 0; i < 2000; ++i) d.Increase();
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  ticks.join();
  EXPECT_EQ(d.Get(), 8000u);
  // One more period reports what is left.
  ASSERT_EQ(Tick(d), 1u);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  d.Stop();
  EXPECT_EQ(reported, 8000u);
}

}  // namespace
}  // namespace velm::counterdumper
