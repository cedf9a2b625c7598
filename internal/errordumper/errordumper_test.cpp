/*
 * Checks a dumper that counts the errors added to it and passes that count, with the last error's
 * message, to a callback. The fixture stores each report as a pair in a shared collection, and a
 * manual clock supplies the time, so a test advances the clock and then waits for the collection
 * to fill.
 */
#include "internal/errordumper/errordumper.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "internal/counterdumper/dumper_test_util.hpp"

namespace velm::errordumper {
namespace {

using namespace std::chrono_literals;
using Report = std::pair<uint64_t, std::string>;

class ErrorDumperTest : public counterdumper::DumperTest<Report> {
 protected:
  void Start(Dumper& d) {
    // The message is copied into a string, so a stored report does not depend on the error
    // reference after the callback returns.
    d.OnReport = [this](uint64_t n, const common::Error& last) { reports.Add({n, std::string(last.Message())}); };
    d.Start();
  }
};

TEST_F(ErrorDumperTest, CountAndLastErrorOncePerPeriod) {
  Dumper d(rt, clock);
  d.Add(common::Error("A"));
  d.Add(common::Error("B"));
  Start(d);
  // Advancing before the timer is armed would move time with nothing to fire, so the test waits
  // for it first.
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(999ms), 0u);
  ASSERT_EQ(clock.Advance(1ms), 1u);
  EXPECT_EQ(reports.WaitFor(1), (std::vector<Report>{{2, "B"}}));

  // Quiet periods make no report.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Tick(d), 1u);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(reports.Now().size(), 1u);

  // A report counts only its own period, so this third error arrives as 1 while Get keeps the
  // running total of 3.
  d.Add(common::Error("C"));
  ASSERT_EQ(Tick(d), 1u);
  EXPECT_EQ(reports.WaitFor(2), (std::vector<Report>{{2, "B"}, {1, "C"}}));
  EXPECT_EQ(d.Get(), 3u);
  d.Stop();
}

TEST_F(ErrorDumperTest, StopDropsWhatWasNotReported) {
  Dumper d(rt, clock);
  Start(d);
  d.Add(common::Error("A"));
  d.Stop();
  // The stop removed the timer, so even an hour fires nothing, yet Get below still counts the
  // unreported error.
  EXPECT_EQ(clock.Advance(1h), 0u);
  EXPECT_TRUE(reports.Now().empty());
  EXPECT_EQ(d.Get(), 1u);
}

// No timer runs until the first error, which is reported a period later.
TEST_F(ErrorDumperTest, NoTimerUntilTheFirstError) {
  Dumper d(rt, clock);
  Start(d);
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(clock.Advance(1h), 0u);
  d.Add(common::Error("A"));
  ASSERT_EQ(Tick(d), 1u);
  EXPECT_EQ(reports.WaitFor(1), (std::vector<Report>{{1, "A"}}));
  d.Stop();
}

TEST_F(ErrorDumperTest, StopFromATask) {
  Dumper d(rt, clock);
  d.Start();
  std::promise<void> stopped;
  common::asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> common::Task<void> {
        co_await d.AsyncStop();
        stopped.set_value();
      },
      common::asio::detached);
  // Blocks until AsyncStop has completed, which keeps d, captured by reference, alive while the
  // task stops it.
  stopped.get_future().get();
}

}  // namespace
}  // namespace velm::errordumper
