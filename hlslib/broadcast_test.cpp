#include "hlslib/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sundrel {
namespace {

namespace asio = common::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Parameters, not lambda captures: a coroutine's frame keeps its parameters,
// while captures die with the lambda.
common::Task<void> WaitForThree(std::mutex& mutex, Broadcast& changed, const int& value, std::atomic<int>& done) {
  std::unique_lock lock(mutex);
  while (value < 3) {
    const uint64_t seen = changed.Generation();
    lock.unlock();
    EXPECT_TRUE(co_await changed.Wait(seen));
    lock.lock();
  }
  ++done;
}

common::Task<void> WaitOrTimeOut(std::mutex& mutex, Broadcast& changed, bool& timed_out) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  uint64_t seen = 0;
  {
    std::lock_guard lock(mutex);
    seen = changed.Generation();
  }
  auto which = co_await (changed.Wait(seen) || timer.async_wait(asio::use_awaitable));
  timed_out = which.index() == 1;
}

// Coroutines on two threads wait for a counter; another thread raises it and
// broadcasts. No waiter misses a broadcast.
TEST(Broadcast, WakesEveryWaiter) {
  std::mutex mutex;
  Broadcast changed;
  int value = 0;
  asio::io_context io;
  std::atomic<int> done{0};
  constexpr int kWaiters = 50;
  for (int i = 0; i < kWaiters; ++i) asio::co_spawn(io, WaitForThree(mutex, changed, value, done), asio::detached);
  auto work = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  for (int i = 0; i < 3; ++i) {
    while (changed.Waiting() < static_cast<size_t>(kWaiters - done)) std::this_thread::yield();
    {
      std::lock_guard lock(mutex);
      ++value;
    }
    changed.NotifyAll();
  }
  work.reset();
  t1.join();
  t2.join();
  EXPECT_EQ(done.load(), kWaiters);
  EXPECT_EQ(changed.Waiting(), 0U);
}

// A wait that loses a race against a timer leaves the queue.
// A broadcast between the check and the wait is not missed.
TEST(Broadcast, EarlierBroadcastCompletesAtOnce) {
  Broadcast changed;
  const uint64_t seen = changed.Generation();
  changed.NotifyAll();
  asio::io_context io;
  bool woken = false;
  asio::co_spawn(io, [&]() -> common::Task<void> { woken = co_await changed.Wait(seen); }, asio::detached);
  io.run();
  EXPECT_TRUE(woken);
}

TEST(Broadcast, CancelledWaitLeavesTheQueue) {
  std::mutex mutex;
  Broadcast changed;
  asio::io_context io;
  bool timed_out = false;
  asio::co_spawn(io, WaitOrTimeOut(mutex, changed, timed_out), asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(changed.Waiting(), 0U);
}

}  // namespace
}  // namespace sundrel
