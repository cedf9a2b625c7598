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

}  // namespace
}  // namespace common
