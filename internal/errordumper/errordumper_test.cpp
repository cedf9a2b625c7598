#include "internal/errordumper/errordumper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/test_util.hpp"

namespace velm::errordumper {
namespace {

using namespace std::chrono_literals;
using Report = std::pair<uint64_t, std::string>;

// The reports a dumper made, for the test thread to wait on.
using Reports = common::testing::Collected<Report>;

TEST(ErrorDumper, CountAndLastErrorOncePerPeriod) {
  common::Runtime rt(2);
  Reports reports;
  Dumper d(rt);
  d.Period = 20ms;
  d.OnReport = [&](uint64_t n, const common::Error& last) { reports.Add({n, std::string(last.Message())}); };
  d.Add(common::Error("A"));
  d.Add(common::Error("B"));
  d.Start();
  EXPECT_EQ(reports.WaitFor(1), (std::vector<Report>{{2, "B"}}));

  std::this_thread::sleep_for(100ms);  // quiet periods make no report
  EXPECT_EQ(reports.Now().size(), 1u);

  d.Add(common::Error("C"));
  EXPECT_EQ(reports.WaitFor(2), (std::vector<Report>{{2, "B"}, {1, "C"}}));
  EXPECT_EQ(d.Get(), 3u);
  d.Stop();
}

TEST(ErrorDumper, StopDropsWhatWasNotReported) {
  common::Runtime rt(2);
  Reports reports;
  Dumper d(rt);  // one report a second: Stop comes first
  d.OnReport = [&](uint64_t n, const common::Error& last) { reports.Add({n, std::string(last.Message())}); };
  d.Start();
  d.Add(common::Error("A"));
  d.Stop();
  EXPECT_TRUE(reports.Now().empty());
  EXPECT_EQ(d.Get(), 1u);
}

TEST(ErrorDumper, StopFromATask) {
  common::Runtime rt(2);
  Dumper d(rt);
  d.Start();
  std::promise<void> stopped;
  common::asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> common::Task<void> {
        co_await d.AsyncStop();
        stopped.set_value();
      },
      common::asio::detached);
  stopped.get_future().get();
}

}  // namespace
}  // namespace velm::errordumper
