#include "internal/protocols/quic/waiters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/test_util.hpp"

namespace velm::protocols::quic {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A task woken with Resume::Defer runs only once the handler that woke it
// has returned, even with another pool thread idle; one woken with Post
// resumes too. Each round's task waits on its own strand, as a stream's
// reader does.
TEST(Waiters, DeferredWakeRunsAfterTheWakingHandler) {
  common::Runtime runtime(2);
  for (const auto how : {Waiters::Resume::Defer, Waiters::Resume::Post}) {
    for (int round = 0; round < 50; ++round) {
      Waiters waiters;
      bool ready = false;  // under the list's lock
      std::atomic<bool> handler_done{false};
      std::promise<bool> saw_done;
      std::promise<void> handler_left;
      auto strand = runtime.MakeStrand();
      common::asio::co_spawn(
          strand,
          [&]() -> common::Task<void> {
            co_await waiters.WaitUntil([&] { return ready; });
            saw_done.set_value(handler_done.load());
          },
          common::asio::detached);
      ASSERT_TRUE(common::testing::Eventually([&] { return waiters.Size() == 1; }));
      common::asio::post(runtime.Context(), [&] {
        waiters.Update([&] { ready = true; }, how);
        // Give the other thread every chance to run the woken task now.
        for (int i = 0; i < 200; ++i) std::this_thread::yield();
        handler_done.store(true);
        handler_left.set_value();
      });
      const bool after = saw_done.get_future().get();
      handler_left.get_future().get();
      if (how == Waiters::Resume::Defer) EXPECT_TRUE(after) << round;
      EXPECT_EQ(waiters.Size(), 0u);
    }
  }
}

// A wait that loses `a || b` leaves the list; a later update, deferred or
// not, resumes nothing and the winner's result stands.
TEST(Waiters, CancelledWaitLeavesTheList) {
  common::Runtime runtime(2);
  Waiters waiters;
  common::Signal stop;
  bool ready = false;
  std::thread setter([&] {
    ASSERT_TRUE(common::testing::Eventually([&] { return waiters.Size() == 1; }));
    stop.Set();
  });
  const size_t which = common::RunBlocking(runtime, [&]() -> common::Task<size_t> {
    auto r = co_await (waiters.WaitUntil([&] { return ready; }) || stop.Wait());
    co_return r.index();
  }());
  setter.join();
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(waiters.Size(), 0u);
  common::RunBlocking(runtime, [&]() -> common::Task<void> {
    waiters.Update([&] { ready = true; }, Waiters::Resume::Defer);
    co_return;
  }());
  EXPECT_EQ(waiters.Size(), 0u);
  // A wait whose condition already holds completes at once.
  const bool done = common::RunBlocking(
      runtime, [&]() -> common::Task<bool> { co_return co_await waiters.TryWaitUntil([&] { return ready; }); }());
  EXPECT_TRUE(done);
}

// A wait whose condition already holds goes on without leaving its
// handler: on one thread, a handler posted before the wait has not run
// when it returns (a resumption by post would come after it). A wait that
// must wait still resumes through the executor, after that handler.
TEST(Waiters, HeldConditionDoesNotReschedule) {
  common::Runtime runtime(1);
  Waiters waiters;
  bool ready = true;  // under the list's lock
  const auto ran_between = common::RunBlocking(runtime, [&]() -> common::Task<std::pair<bool, bool>> {
    bool posted = false;
    common::asio::post(runtime.Context(), [&] { posted = true; });
    co_await waiters.WaitUntil([&] { return ready; });
    const bool first = posted;
    waiters.Update([&] { ready = false; });
    bool again = false;
    common::asio::post(runtime.Context(), [&] {
      again = true;
      waiters.Update([&] { ready = true; });
    });
    co_await waiters.WaitUntil([&] { return ready; });
    co_return std::make_pair(first, again);
  }());
  EXPECT_FALSE(ran_between.first);
  EXPECT_TRUE(ran_between.second);
  EXPECT_EQ(waiters.Size(), 0u);
}

}  // namespace
}  // namespace velm::protocols::quic
