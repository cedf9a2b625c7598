#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <vector>

#include "common/actor.hpp"
#include "common/deadline_task.hpp"
#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Clock, NextTick) {
  const SteadyTime t0 = SteadyTime{} + 1h;
  struct Case {
    SteadyTime point, now, want;
  };
  const Case cases[] = {
      {t0 + 5s, t0, t0 + 5s},             // still ahead
      {t0, t0, t0 + 10s},                 // due now: the next one
      {t0, t0 + 25s, t0 + 30s},           // missed ones skipped
      {t0, t0 + 30s, t0 + 40s},
  };
  for (const auto& c : cases) EXPECT_EQ(NextTick(c.point, 10s, c.now), c.want);
}

// A manual clock's wall time starts at a fixed date, moves with Advance,
// and is set apart from the steady time without firing a timer.
TEST(ManualClock, WallTimeMovesWithTheSteadyTime) {
  ManualClock clock;
  WallClock& wall = clock;
  const SteadyTime start = clock.Now();
  EXPECT_EQ(wall.WallNow(), ManualClock::kWallStart);
  EXPECT_EQ(clock.Advance(90s), 0u);
  EXPECT_EQ(wall.WallNow(), ManualClock::kWallStart + 90s);
  const WallTime set = WallTime{} + std::chrono::hours(24 * 365 * 40);
  clock.SetWall(set);
  EXPECT_EQ(clock.Now(), start + 90s);
  clock.Advance(1ms);
  EXPECT_EQ(wall.WallNow(), set + 1ms);
  // The system's clock reads the date.
  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(SystemClock().WallNow(), before);
}

// Timers on a manual clock fire in the order of their deadlines, only when
// the time reaches them; a reset moves a pending wait, a stop parks it.
TEST(ManualClock, FiresTimersWhenTheTimeReachesThem) {
  ManualClock clock;
  Runtime runtime(2);
  Actor a(runtime);
  testing::Collected<int> fired;
  const SteadyTime start = clock.Now();
  for (int i : {3, 1, 2}) {
    a.Spawn([&, i]() -> Task<> {
      Timer t(co_await asio::this_coro::executor, clock);
      t.Reset(std::chrono::seconds(i));
      co_await t.Wait();
      fired.Add(i);
    });
  }
  ASSERT_EQ(clock.AwaitArmed(3), 3u);
  EXPECT_EQ(clock.NextDeadline(), start + 1s);
  EXPECT_EQ(clock.Advance(999ms), 0u);
  EXPECT_EQ(clock.Advance(2s), 2u);
  EXPECT_EQ(fired.WaitFor(2).size(), 2u);
  EXPECT_EQ(clock.AdvanceTo(start + 3s), 1u);
  EXPECT_EQ(fired.WaitFor(3).size(), 3u);
  EXPECT_EQ(clock.Armed(), 0u);
  a.Close();
}

TEST(ManualClock, ResetStopAndCancel) {
  ManualClock clock;
  Runtime runtime(1);
  Actor a(runtime);
  std::promise<size_t> winner;
  Signal go;
  a.Spawn([&]() -> Task<> {
    Timer stopped(co_await asio::this_coro::executor, clock);
    Timer moved(co_await asio::this_coro::executor, clock);
    stopped.Reset(1s);
    stopped.Stop();
    moved.Reset(1h);
    moved.ResetAt(clock.Now() + 2s);
    winner.set_value((co_await (stopped.Wait() || moved.Wait())).index());
    // An instant that has passed is due at once.
    moved.ResetAt(clock.Now() - 1s);
    co_await moved.Wait();
    go.Set();
    // Cancelled by Close while armed.
    moved.Reset(1h);
    co_await moved.Wait();
  });
  ASSERT_EQ(clock.AwaitArmed(1), 1u);  // only the moved one
  EXPECT_EQ(clock.Advance(2s), 1u);
  EXPECT_EQ(winner.get_future().get(), 1u);
  go.WaitBlocking();
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  a.Close();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(clock.Advance(2h), 0u);
}

// A deadline task follows the instant its engine names, on the owner's
// strand, and re-reads it when told.
TEST(DeadlineTask, FollowsTheEngine) {
  ManualClock clock;
  Runtime runtime(2);
  Actor owner(runtime);
  std::optional<SteadyTime> next;  // the engine's instant; strand only
  testing::Collected<SteadyTime> due;
  DeadlineTask task(owner.GetStrand(), clock);
  const SteadyTime start = clock.Now();
  ASSERT_TRUE(owner.CallBlocking([&] {
    task.Start([&] { return next; },
               [&](SteadyTime now) {
                 due.Add(now);
                 next = now + 10s;
               });
  }));
  EXPECT_EQ(clock.Advance(1h), 0u);  // no instant: no wait
  ASSERT_TRUE(owner.CallBlocking([&] {
    next = clock.Now() + 5s;
    task.Reschedule();
  }));
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(5s), 1u);
  EXPECT_EQ(due.WaitFor(1), (std::vector<SteadyTime>{start + 1h + 5s}));
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.NextDeadline(), start + 1h + 15s);
  task.Close();
  EXPECT_EQ(clock.Advance(1h), 0u);
  owner.Close();
}

}  // namespace
}  // namespace common
