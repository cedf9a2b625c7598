#include "common/sync.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Starts the callers of a round together, so that their calls meet.
class StartLine {
 public:
  explicit StartLine(int runners) : waiting_(runners) {}
  void Arrive() {
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// Each round, a wait on two events, both set at once by two other threads:
// one branch completes while the other, completed too, is being cancelled
// by the first. The waiting task is started from outside the pool (on a
// strand of its own: on the bare pool the cancellation and the loser's
// completion would meet on two threads). Every round ends, and a finished
// wait is never touched again (the sanitizers check it).
TEST(Sync, EitherOfTwoSignalsSetAtOnceFromOtherThreads) {
  constexpr int kRounds = 3000;
  Runtime runtime(4);
  for (int round = 0; round < kRounds; ++round) {
    Signal first;
    Signal second;
    StartLine start(3);
    std::thread a([&] {
      start.Arrive();
      first.Set();
    });
    std::thread b([&] {
      start.Arrive();
      second.Set();
    });
    const size_t index = RunBlocking(runtime, [&]() -> Task<size_t> {
      start.Arrive();
      auto which = co_await (first.Wait() || second.Wait());
      co_return which.index();
    }());
    a.join();
    b.join();
    ASSERT_LT(index, 2u) << round;
  }
}

// The same race between a wait that completes and its cancellation, with a
// waiting task on its strand (as components wait): a signal set from
// another thread against a timer on the test's clock, advanced from a
// third. Either may win a round; every round ends.
TEST(Sync, SignalOrTimerWokenFromOtherThreads) {
  constexpr int kRounds = 2000;
  Runtime runtime(4);
  ManualClock clock;
  std::array<size_t, 2> wins{};
  for (int round = 0; round < kRounds; ++round) {
    auto strand = runtime.MakeStrand();
    Signal signal;
    auto waited = asio::co_spawn(
        strand,
        [&]() -> Task<size_t> {
          Timer timer(co_await asio::this_coro::executor, clock);
          timer.Reset(1s);
          auto which = co_await (signal.Wait() || timer.Wait());
          co_return which.index();
        },
        asio::use_future);
    ASSERT_EQ(clock.AwaitArmed(1), 1u) << round;
    StartLine start(2);
    std::thread a([&] {
      start.Arrive();
      signal.Set();
    });
    std::thread b([&] {
      start.Arrive();
      clock.Advance(1s);
    });
    a.join();
    b.join();
    const size_t index = waited.get();
    ASSERT_LT(index, 2u) << round;
    ++wins[index];
  }
  EXPECT_EQ(wins[0] + wins[1], static_cast<size_t>(kRounds));
}

// Many tasks wait on one channel with a timer each while other threads
// send and close it: every value sent is received once, by a task or by
// the drain after the close.
TEST(Sync, ChannelReceiversRacingTimersAndSenders) {
  constexpr int kReceivers = 8;
  constexpr int kValues = 4000;
  Runtime runtime(4);
  Channel<int> channel(4);
  std::atomic<int64_t> sum{0};
  std::atomic<int> received{0};
  std::vector<std::future<void>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(asio::co_spawn(
        runtime.MakeStrand(),
        [&]() -> Task<void> {
          Timer timer(co_await asio::this_coro::executor);
          while (true) {
            timer.Reset(50us);
            auto which = co_await (channel.Receive() || timer.Wait());
            if (which.index() == 1) continue;  // timed out: wait again
            auto value = std::get<0>(which);
            if (!value) co_return;  // closed and drained
            sum.fetch_add(*value);
            received.fetch_add(1);
          }
        },
        asio::use_future));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&, s] {
      for (int v = s; v < kValues; v += 2) {
        while (!channel.TrySend(v)) std::this_thread::yield();
      }
    });
  }
  for (auto& t : senders) t.join();
  channel.Close();
  for (auto& f : receivers) f.get();
  EXPECT_EQ(received.load(), kValues);
  EXPECT_EQ(sum.load(), int64_t{kValues} * (kValues - 1) / 2);
}

// Values come out in the order they went in, whatever the pattern of sends
// and receives: bursts larger than what was taken, queues emptied and
// refilled, and long runs that never empty the queue.
TEST(Sync, ChannelKeepsOrderWhateverThePatternOfSendsAndReceives) {
  struct Case {
    int send;     // values sent per turn
    int receive;  // values received per turn
    int turns;
  };
  const Case cases[] = {{1, 1, 50}, {3, 1, 40}, {5, 5, 20}, {7, 3, 30}, {2, 1, 200}, {64, 60, 10}};
  Runtime runtime(1);
  for (const auto& c : cases) {
    Channel<std::unique_ptr<int>> channel(1 << 20);
    auto got = asio::co_spawn(
        runtime.MakeStrand(),
        [&]() -> Task<std::vector<int>> {
          std::vector<int> out;
          int next = 0;
          for (int t = 0; t < c.turns; ++t) {
            for (int i = 0; i < c.send; ++i) EXPECT_TRUE(channel.TrySend(std::make_unique<int>(next++)));
            for (int i = 0; i < c.receive; ++i) out.push_back(*(co_await channel.Receive()).value());
          }
          channel.Close();
          while (auto v = co_await channel.Receive()) out.push_back(**v);
          co_return out;
        },
        asio::use_future);
    const auto values = got.get();
    ASSERT_EQ(values.size(), static_cast<size_t>(c.send * c.turns)) << c.send << "/" << c.receive;
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<int>(i)) << c.send << "/" << c.receive;
  }
}

// A wait without a task fires once, as Wait would: not before the deadline,
// not for a deadline moved by a reset (it waits for the new one), not while
// stopped (until the next reset); on the manual clock and on the steady one.
TEST(Sync, TimerWaitWithoutATaskFiresOnceForTheCurrentDeadline) {
  Runtime runtime(2);
  auto strand = runtime.MakeStrand();
  auto on_strand = [&](auto fn) { asio::post(strand, asio::use_future(std::move(fn))).get(); };
  std::atomic<int> fired{0};
  auto count = [&] { fired.fetch_add(1); };
  {
    ManualClock clock;
    std::optional<Timer> timer;
    on_strand([&] {
      timer.emplace(strand, clock);
      timer->Reset(1s);
      timer->AsyncWait(count);
    });
    clock.Advance(500ms);
    on_strand([&] { timer->Reset(2s); });  // due at 2.5 s now
    clock.Advance(1s);
    on_strand([] {});
    EXPECT_EQ(fired.load(), 0);
    ASSERT_EQ(clock.AwaitArmed(1), 1u);
    clock.Advance(1s);
    on_strand([] {});
    on_strand([] {});
    EXPECT_EQ(fired.load(), 1);
    EXPECT_FALSE(timer->Running());

    on_strand([&] {
      timer->Reset(1s);
      timer->AsyncWait(count);
      timer->Stop();
    });
    clock.Advance(2s);
    on_strand([] {});
    EXPECT_EQ(fired.load(), 1);
    on_strand([&] { timer->Reset(1s); });
    ASSERT_EQ(clock.AwaitArmed(1), 1u);
    clock.Advance(1s);
    on_strand([] {});
    on_strand([] {});
    EXPECT_EQ(fired.load(), 2);
    on_strand([&] { timer.reset(); });
  }
  {
    std::promise<void> done;
    std::optional<Timer> timer;
    on_strand([&] {
      timer.emplace(strand);
      timer->Reset(1h);
      timer->AsyncWait([&] { done.set_value(); });
      timer->Reset(1ms);  // ends the pending wait, which waits again for the new deadline
    });
    done.get_future().get();
    on_strand([&] {
      EXPECT_FALSE(timer->Running());
      timer.reset();
    });
  }
}

}  // namespace
}  // namespace common
