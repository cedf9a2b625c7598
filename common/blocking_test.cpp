#include "common/blocking.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace common {
namespace {

TEST(OffPool, RunsOnAThreadOfItsOwnAndGivesTheResult) {
  Runtime runtime(1);
  std::thread::id caller;
  std::thread::id worker;
  const std::string got = RunBlocking(runtime, [&]() -> Task<std::string> {
    caller = std::this_thread::get_id();
    co_return co_await OffPool([&] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
  }());
  EXPECT_EQ(got, "done");
  EXPECT_NE(caller, worker);

  // The pool's one thread stays free while the call blocks: a task that
  // the blocked call waits for still runs.
  std::promise<void> posted;
  int order = 0;
  RunBlocking(runtime, [&]() -> Task<void> {
    auto strand = runtime.MakeStrand();
    asio::post(strand, [&] {
      order = 1;
      posted.set_value();
    });
    co_await OffPool([&] {
      posted.get_future().wait();  // only once the posted handler ran
      order *= 2;
    });
  }());
  EXPECT_EQ(order, 2);
}

}  // namespace
}  // namespace common
