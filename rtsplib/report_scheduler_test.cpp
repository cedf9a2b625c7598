// One timer for the reports of many sources, on a manual clock.
#include "rtsplib/report_scheduler_driver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace rivelka::detail {
namespace {

using namespace std::chrono_literals;
namespace asio = common::asio;

// Reports every `period` from its first instant; logs "name@seconds".
class TestSource final : public ReportSource {
 public:
  TestSource(std::string name, std::chrono::seconds period, common::testing::Collected<std::string>& log,
             common::SteadyTime start)
      : name_(std::move(name)), period_(period), log_(log), start_(start) {}

  std::optional<common::SteadyTime> Next;  // set before Add or Reschedule

  std::optional<common::SteadyTime> NextReport() override { return Next; }
  void ReportDue(common::SteadyTime now) override {
    log_.Add(name_ + "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count()));
    Next = now + period_;
  }

 private:
  std::string name_;
  std::chrono::seconds period_;
  common::testing::Collected<std::string>& log_;
  common::SteadyTime start_;
};

size_t ScheduledOf(ReportScheduler& s) {
  std::promise<size_t> p;
  asio::post(s.GetStrand(), [&] { p.set_value(s.Scheduled()); });
  return p.get_future().get();
}

void Remove(common::Runtime& rt, ReportScheduler& s, ReportSource* src) {
  asio::co_spawn(rt.Context(), s.Remove(src), asio::use_future).get();
}

TEST(ReportScheduler, OneTimerServesEverySource) {
  common::ManualClock clock;
  common::Runtime runtime(2);
  const auto start = clock.Now();
  common::testing::Collected<std::string> log;
  ReportScheduler sched(runtime.MakeStrand(), clock);

  TestSource a("a", 10s, log, start);
  TestSource b("b", 4s, log, start);
  TestSource c("c", 5s, log, start);  // nothing planned until told
  a.Next = start + 3s;
  b.Next = start + 1s;
  sched.Add(&a);
  sched.Add(&b);
  sched.Add(&c);
  EXPECT_EQ(ScheduledOf(sched), 2U);
  ASSERT_EQ(clock.AwaitArmed(1), 1U);  // one wait for all of them

  // Each instant in turn; the one timer always waits for the earliest.
  const std::vector<std::pair<std::chrono::seconds, std::string>> steps = {
      {1s, "b@1"}, {3s, "a@3"}, {5s, "b@5"}, {9s, "b@9"}, {13s, "a@13"}};
  size_t seen = 0;
  for (const auto& [at, want] : steps) {
    ASSERT_EQ(clock.AwaitArmed(1), 1U);
    EXPECT_EQ(clock.NextDeadline(), start + at) << want;
    clock.AdvanceTo(start + at);
    auto got = log.WaitFor(++seen);
    ASSERT_GE(got.size(), seen);
    EXPECT_EQ(got[seen - 1], want);
    if (want == "a@13") {  // both were due at once: both ran in the same turn
      got = log.WaitFor(++seen);
      ASSERT_EQ(got.size(), seen);
      EXPECT_EQ(got.back(), "b@13");
    }
  }

  // A source whose first instant comes later is scheduled when told.
  std::promise<void> told;
  asio::post(sched.GetStrand(), [&] {
    c.Next = start + 14s;
    told.set_value();
  });
  told.get_future().get();
  sched.Reschedule(&c);
  EXPECT_EQ(ScheduledOf(sched), 3U);  // and the timer moved with it
  ASSERT_EQ(clock.AwaitArmed(1), 1U);
  EXPECT_EQ(clock.NextDeadline(), start + 14s);
  clock.AdvanceTo(start + 14s);
  EXPECT_EQ(log.WaitFor(++seen).back(), "c@14");

  // A removed source is not called again; removing twice or a source never
  // added is fine.
  Remove(runtime, sched, &a);
  Remove(runtime, sched, &a);
  TestSource never("n", 1s, log, start);
  Remove(runtime, sched, &never);
  EXPECT_EQ(ScheduledOf(sched), 2U);
  sched.Reschedule(&a);  // after removal: nothing
  EXPECT_EQ(ScheduledOf(sched), 2U);
  ASSERT_EQ(clock.AwaitArmed(1), 1U);
  clock.AdvanceTo(start + 19s);  // b (due at 17) and c (19) in one turn
  auto got = log.WaitFor(seen + 2);
  ASSERT_EQ(got.size(), seen + 2);
  EXPECT_EQ(got[seen], "b@19");
  EXPECT_EQ(got[seen + 1], "c@19");
  seen += 2;
  // a would be due at 23 with b.
  ASSERT_EQ(clock.AwaitArmed(1), 1U);
  clock.AdvanceTo(start + 23s);
  EXPECT_EQ(log.WaitFor(seen + 1).back(), "b@23");
  EXPECT_EQ(ScheduledOf(sched), 2U);  // the turn is over
  EXPECT_EQ(log.Now().size(), seen + 1);

  Remove(runtime, sched, &b);
  Remove(runtime, sched, &c);
  EXPECT_EQ(ScheduledOf(sched), 0U);
  sched.Close();
  EXPECT_EQ(clock.Advance(1h), 0U);
}

}  // namespace
}  // namespace rivelka::detail
