/*
 * Runs processors on a real runtime and checks from the test's own thread which jobs ran, in what
 * order and in which flush groups. Jobs and flushes only record numbers, and promises or polling
 * tell the test when a point has been reached. What the pool's threads write is read under a lock
 * while the task may still run, or plainly after Close, which returns once the task has ended.
 */
#include "rtsplib/asyncprocessor/processor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "common/test_util.hpp"

namespace rivelka::asyncprocessor {
namespace {

using namespace std::chrono_literals;

// What the jobs of a test did, in order.
struct Log {
  std::mutex mu;
  std::vector<int> ran;
  void Add(int i) {
    std::lock_guard l(mu);
    ran.push_back(i);
  }
  // Returns a copy, so the comparison in the test runs without the lock while jobs may still add.
  std::vector<int> Get() {
    std::lock_guard l(mu);
    return ran;
  }
};

TEST(Processor, QueuesBeforeStartAndRunsInOrder) {
  common::Runtime rt(2);
  Log log;
  std::promise<void> last;
  Processor<> p;
  p.BufferSize = 8;
  ASSERT_TRUE(p.Initialize(rt));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(p.Push([&log, &last, i] {
      log.Add(i);
      // Set after the job's own Add, so once the future is ready all eight numbers are in the log.
      if (i == 7) last.set_value();
      return common::Ok();
    }));
  }
  // Has to come before Start: a running task would take jobs out and make room for this one.
  EXPECT_FALSE(p.Push([] { return common::Ok(); })) << "a ninth job does not fit";
  EXPECT_TRUE(log.Get().empty()) << "nothing runs before Start";
  p.Start();
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(log.Get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  p.Close();
}

TEST(Processor, FirstFailureEndsTheQueue) {
  common::Runtime rt(2);
  Log log;
  std::promise<std::string> reported;
  int errors = 0;
  Processor<> p;
  p.BufferSize = 8;
  p.OnError = [&](common::Error e) {
    // Counted before the promise is set; a second report would also throw from `set_value`.
    ++errors;
    reported.set_value(std::string(e.Message()));
  };
  ASSERT_TRUE(p.Initialize(rt));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.Push([&log, i]() -> common::Status {
      log.Add(i);
      if (i == 2) return common::Fail("write failed");
      return common::Ok();
    }));
  }
  p.Start();
  auto f = reported.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "write failed");
  // Three of the five jobs were taken out, so two of the eight places are in use and the push
  // succeeds although the task has ended.
  EXPECT_TRUE(p.Push([&log] {
    log.Add(99);
    return common::Ok();
  }));
  p.Close();
  EXPECT_EQ(log.Get(), (std::vector<int>{0, 1, 2})) << "jobs behind the failure never run";
  EXPECT_EQ(errors, 1);
}

TEST(Processor, CloseWaitsForTheRunningJobAndDropsTheRest) {
  common::Runtime rt(2);
  Log log;
  std::promise<void> started;
  std::promise<void> release;
  // Shared because the job is stored in a std::function, which needs a copyable callable; a plain
  // future can only be moved.
  auto released = release.get_future().share();
  Processor<> p;
  p.BufferSize = 4;
  ASSERT_TRUE(p.Initialize(rt));
  ASSERT_TRUE(p.Push([&, released] {
    // Tells the test that the job is running. If Close came earlier, it could drop this job too
    // and the log would be empty.
    started.set_value();
    released.wait();  // a write stuck on a slow socket
    log.Add(0);
    return common::Ok();
  }));
  ASSERT_TRUE(p.Push([&log] {
    log.Add(1);
    return common::Ok();
  }));
  p.Start();
  started.get_future().wait();
  // Once Close has begun, let the stuck job return.
  std::thread releaser([&] {
    // Close blocks the test's thread until the job returns, so another thread has to release it.
    // `Closing` turns true before that wait begins.
    EXPECT_TRUE(common::testing::Eventually([&] { return p.Closing(); }));
    release.set_value();
  });
  p.Close();
  releaser.join();
  EXPECT_EQ(log.Get(), (std::vector<int>{0})) << "Close returned after the running job, without the queued one";
  EXPECT_TRUE(p.Push([] { return common::Ok(); })) << "accepted after Close, never run";
}

TEST(Processor, CloseWithoutStart) {
  common::Runtime rt(1);
  Processor<> p;
  p.BufferSize = 2;
  ASSERT_TRUE(p.Initialize(rt));
  bool ran = false;
  ASSERT_TRUE(p.Push([&ran] {
    ran = true;
    return common::Ok();
  }));
  p.Close();
  EXPECT_FALSE(ran);
  // Without Initialize there is no actor, and Close returns at once.
  Processor<> never;
  never.Close();
}

TEST(Processor, SizeMustBeAPowerOfTwo) {
  common::Runtime rt(1);
  // Initialize passes -8 on as 0, so a negative size fails like an empty one.
  for (int size : {0, 3, 12, -8}) {
    Processor<> p;
    p.BufferSize = size;
    EXPECT_EQ(common::testing::ErrorOf(p.Initialize(rt)), "size must be a power of two") << size;
  }
}

// Jobs gather, the flush writes: one flush covers every job queued at the
// time, and a failing flush ends the queue like a failing job.
TEST(Processor, FlushAfterEachRunOfJobs) {
  common::Runtime rt(2);
  std::mutex mu;
  std::vector<int> pending;
  std::vector<std::vector<int>> writes;
  std::promise<std::string> reported;
  Processor<> p;
  p.BufferSize = 16;
  p.OnFlush = [&]() -> common::Task<common::Status> {
    // Jobs and flushes take turns on one task; the lock is for the test's thread, which polls
    // `writes`. It is not held across a `co_await`.
    std::lock_guard l(mu);
    writes.push_back(pending);
    pending.clear();
    if (writes.size() == 2) co_return common::Fail("connection closed");
    co_return common::Ok();
  };
  p.OnError = [&](common::Error e) { reported.set_value(std::string(e.Message())); };
  ASSERT_TRUE(p.Initialize(rt));
  const auto gather = [&](int i) {
    return [&, i] {
      std::lock_guard l(mu);
      pending.push_back(i);
      return common::Ok();
    };
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.Push(gather(i)));
  p.Start();
  // Wait for the first flush, then queue more.
  ASSERT_TRUE(common::testing::Eventually([&] {
    std::lock_guard l(mu);
    return !writes.empty();
  }));
  // Queued only after the first flush: job 5 could otherwise join the first run, and the second
  // flush, the one that fails, would never come.
  ASSERT_TRUE(p.Push(gather(5)));
  auto f = reported.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "connection closed");
  p.Close();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (std::vector<int>{0, 1, 2, 3, 4})) << "one write for the five jobs queued before Start";
  EXPECT_EQ(writes[1], (std::vector<int>{5}));
}

// Jobs queued beyond MaxRun are flushed in runs of at most MaxRun.
TEST(Processor, RunsAreAtMostMaxRun) {
  common::Runtime rt(2);
  std::mutex mu;
  std::vector<int> pending;
  std::vector<std::vector<int>> writes;
  std::promise<void> done;
  Processor<> p;
  p.BufferSize = 256;
  p.MaxRun = 4;
  p.OnFlush = [&]() -> common::Task<common::Status> {
    std::lock_guard l(mu);
    writes.push_back(pending);
    pending.clear();
    // `pending` had at least one entry, since a flush follows only a run that took a job, so
    // `back()` is valid.
    if (writes.back().back() == 9) done.set_value();
    co_return common::Ok();
  };
  ASSERT_TRUE(p.Initialize(rt));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(p.Push([&, i] {
      std::lock_guard l(mu);
      pending.push_back(i);
      return common::Ok();
    }));
  }
  p.Start();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  p.Close();
  // Two runs reach the limit of 4 and go on without waiting; the third finds two jobs left and
  // flushes them.
  EXPECT_EQ(writes, (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
}

}  // namespace
}  // namespace rivelka::asyncprocessor
