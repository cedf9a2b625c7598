/*
 * Runs the actor on real pool threads: tasks spawned on a strand, requests sent from other tasks
 * and from outside the pool, cancellation and failure reports, then the timer, channel, signal and
 * wait group that tasks wait on. Test bodies run outside the pool, so they use the blocking calls
 * and get results back through promises and signals. Tasks capture the test's locals by reference,
 * so Close has to come before those locals go; the actor's destructor also asserts that no task is
 * left.
 */
#include "common/actor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A small component: a counter whose state lives on its strand, a task that
// runs until the component closes, and a request that reads the state.
class Counter {
 public:
  explicit Counter(Runtime& rt, Clock& clock = SteadyClock()) : actor_(rt), clock_(clock) {}
  // The spawned task holds `this`, so it must have ended before the members go, also when a failed
  // ASSERT leaves the test early.
  ~Counter() { Close(); }

  void Initialize() {
    actor_.Spawn([this]() -> Task<> {
      Timer tick(co_await asio::this_coro::executor, clock_);
      try {
        while (true) {
          tick.Reset(1ms);
          co_await tick.Wait();
          ++ticks_;
        }
      } catch (...) {
        ended_ = true;  // unwound by Close
        // Rethrown so that ReportTaskFailure still sees it: operation_aborted is ignored there,
        // while any other exception would be hidden if it were swallowed here.
        throw;
      }
    });
  }

  Task<Result<int>> Ticks() {
    co_return co_await actor_.Call([this] { return ticks_; });
  }
  Result<int> TicksBlocking() {
    return actor_.CallBlocking([this] { return ticks_; });
  }
  Status Add(int n) {
    return actor_.CallBlocking([this, n] { ticks_ += n; });
  }

  void Close() { actor_.Close(); }
  bool Ended() const { return ended_; }

 private:
  Actor actor_;
  Clock& clock_;
  // Needs no lock: the task's steps and the request lambdas all run on the actor's strand.
  int ticks_ = 0;
  bool ended_ = false;
};

TEST(Actor, CloseWaitsForTasksAndRequestsThenFail) {
  ManualClock clock;
  Runtime runtime(2);
  Counter c(runtime, clock);
  c.Initialize();
  for (int i = 0; i < 3; ++i) {
    // Time moves only once the task waits on its timer, so each Advance fires one tick and three
    // rounds give 3.
    ASSERT_EQ(clock.AwaitArmed(1), 1u);
    ASSERT_EQ(clock.Advance(1ms), 1u);
  }
  ASSERT_EQ(clock.AwaitArmed(1), 1u);  // the task counted the third tick and waits for the next
  EXPECT_EQ(*c.TicksBlocking(), 3);
  ASSERT_TRUE(c.Add(100));
  c.Close();
  EXPECT_TRUE(c.Ended());  // Close returned only after the task unwound
  // The strand still runs the posted request, but Invoke finds the actor cancelled and answers
  // ErrTerminated instead of the count, 103 by now.
  auto r = c.TicksBlocking();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "terminated");
  EXPECT_TRUE(r.error().Is(ErrTerminated));
  c.Close();  // idempotent
}

TEST(Actor, RequestsFromAnotherComponentsTask) {
  Runtime runtime(2);
  Counter c(runtime);
  c.Initialize();
  Actor client(runtime);
  std::promise<std::pair<bool, bool>> answers;
  client.Spawn([&]() -> Task<> {
    auto before = co_await c.Ticks();
    co_await c.Ticks();
    std::pair<bool, bool> got{before.has_value(), false};
    // Call posts its answer to the caller's executor, so after two requests the task is on its own
    // strand and can await a child coroutine there.
    co_await asio::co_spawn(co_await asio::this_coro::executor,
                            [&]() -> Task<> { co_return; }, asio::use_awaitable);
    got.second = true;
    answers.set_value(got);
  });
  auto got = answers.get_future().get();
  EXPECT_TRUE(got.first);
  EXPECT_TRUE(got.second);
  client.Close();
  c.Close();

  // A task that asks a closed component gets "terminated", not a hang.
  Actor late(runtime);
  std::promise<std::string> message;
  late.Spawn([&]() -> Task<> {
    auto r = co_await c.Ticks();
    message.set_value(r ? "answered" : std::string(r.error().Message()));
  });
  EXPECT_EQ(message.get_future().get(), "terminated");
  late.Close();
}

TEST(Actor, SpawnAfterCloseNeverRunsAndAsyncCloseFromATask) {
  Runtime runtime(2);
  Actor child(runtime);
  child.Spawn([&]() -> Task<> {
    // Never set, so only cancellation can end this wait.
    Signal never;
    co_await never.Wait();
  });
  Actor parent(runtime);
  Signal closed;
  parent.Spawn([&]() -> Task<> {
    co_await child.AsyncClose();  // a task never blocks its thread for another component
    closed.Set();
  });
  closed.WaitBlocking();
  bool ran = false;
  child.Spawn([&]() -> Task<> {
    ran = true;
    co_return;
  });
  // Spawn counted the new task even though the actor was cancelled; this waits until the strand
  // has dropped it, which makes the check of `ran` conclusive.
  child.Close();
  parent.Close();
  EXPECT_FALSE(ran);
}

TEST(Actor, TaskFailureIsReported) {
  Runtime runtime(1);
  std::promise<std::string> reported;
  SetTaskFailureHandler([&](std::string_view what) { reported.set_value(std::string(what)); });
  Actor a(runtime);
  a.Spawn([]() -> Task<> {
    throw std::runtime_error("broken invariant");
    // Never reached, but it makes the lambda a coroutine; without it the lambda would be a plain
    // function that throws before returning a Task.
    co_return;
  });
  EXPECT_EQ(reported.get_future().get(), "broken invariant");
  a.Close();
  // The handler refers to the local `reported`, so it must be removed before the test returns.
  SetTaskFailureHandler(nullptr);
}

// A task's waits combined with `a || b` all fail when the task is cancelled,
// and Asio reports them together: a cancellation still, not a failure. Real
// failures of every operand are reported by the first one's message.
TEST(Actor, CombinedWaitsOfACancelledTaskAreNoFailure) {
  struct Case {
    const char* name;
    bool fail;  // the operands throw instead of waiting
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"cancelled while waiting", false, {}},
      {"both operands fail", true, {"first failure"}},
  };
  for (const Case& tc : cases) {
    Runtime runtime(2);
    std::mutex mutex;
    std::vector<std::string> reports;
    SetTaskFailureHandler([&](std::string_view what) {
      std::lock_guard lock(mutex);
      reports.emplace_back(what);
    });
    Signal never, waiting;
    auto fails = [](const char* what) -> Task<> {
      throw std::runtime_error(what);
      co_return;
    };
    Actor a(runtime);
    a.Spawn([&]() -> Task<> {
      waiting.Set();
      if (tc.fail) {
        co_await (fails("first failure") || fails("second failure"));
      } else {
        co_await (never.Wait() || never.Wait());
      }
    });
    // A task cancelled before it starts never runs, and the cancellation case would then pass
    // without having tested the combined wait.
    waiting.WaitBlocking();
    // Waiting for the report before Close keeps cancellation out of the failing case.
    if (tc.fail) {
      ASSERT_TRUE(testing::Eventually([&] {
        std::lock_guard lock(mutex);
        return !reports.empty();
      }));
    }
    a.Close();
    SetTaskFailureHandler(nullptr);
    // Read without the mutex: Close has waited for the task, and its failure is reported before it
    // counts as done.
    EXPECT_EQ(reports, tc.reports) << tc.name;
  }
}

TEST(Sync, WaitOverSeveralThingsAtOnce) {
  Runtime runtime(2);
  Actor a(runtime);
  Channel<int> requests(4);
  Signal done;
  std::promise<std::vector<size_t>> result;
  a.Spawn([&]() -> Task<> {
    Timer timer(co_await asio::this_coro::executor);
    std::vector<size_t> winners;
    timer.Reset(5ms);
    // The index is the position of the operand that finished first. The Receive that loses here
    // must not swallow the 7 sent next.
    winners.push_back((co_await (requests.Receive() || timer.Wait() || done.Wait())).index());  // timer
    requests.TrySend(7);
    timer.Reset(1h);
    auto r = co_await (requests.Receive() || timer.Wait() || done.Wait());
    winners.push_back(r.index());  // request
    EXPECT_EQ(std::get<0>(r), std::optional<int>(7));
    done.Set();
    winners.push_back((co_await (requests.Receive() || timer.Wait() || done.Wait())).index());  // done
    // `done` stays set and could win again, so the last wait leaves it out.
    requests.Close();
    winners.push_back((co_await (requests.Receive() || timer.Wait())).index());  // closed channel
    result.set_value(winners);
  });
  EXPECT_EQ(result.get_future().get(), (std::vector<size_t>{1, 0, 2, 0}));
  a.Close();
}

TEST(Sync, StoppedTimerNeverFires) {
  ManualClock clock;
  Runtime runtime(1);
  Actor a(runtime);
  std::promise<size_t> winner;
  a.Spawn([&]() -> Task<> {
    Timer stopped(co_await asio::this_coro::executor, clock);
    Timer other(co_await asio::this_coro::executor, clock);
    stopped.Reset(1ms);
    clock.Advance(5ms);  // the expiry passes while the task is busy
    // At 5 ms the 1 ms deadline has passed, but nobody has waited yet. An expiry left over after
    // Stop would make the winner 0 instead of 1.
    stopped.Stop();
    other.Reset(30ms);
    winner.set_value((co_await (stopped.Wait() || other.Wait())).index());
  });
  ASSERT_EQ(clock.AwaitArmed(1), 1u);  // only the other timer waits
  EXPECT_EQ(clock.Advance(30ms), 1u);
  EXPECT_EQ(winner.get_future().get(), 1u);
  a.Close();
}

TEST(Sync, WaitGroupAndSignalAcrossThreads) {
  Runtime runtime(2);
  WaitGroup wg;
  // Added before the threads start, so that no Done can come ahead of its Add.
  wg.Add(3);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { wg.Done(); });
  Actor a(runtime);
  Signal finished;
  a.Spawn([&]() -> Task<> {
    co_await wg.Wait();
    finished.Set();
  });
  finished.WaitBlocking();
  wg.WaitBlocking();
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : workers) t.join();
  a.Close();
}

}  // namespace
}  // namespace common
