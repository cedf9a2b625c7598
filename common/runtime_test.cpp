#include "common/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

namespace common {
namespace {

// A pool of "one thread per core" counts the cores the process may run on:
// pinned to one core, it has one thread.
TEST(RuntimeTest, DefaultPoolFollowsTheAffinityMask) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  {
    Runtime pinned;
    EXPECT_EQ(pinned.Threads(), 1U);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  Runtime all;
  EXPECT_EQ(all.Threads(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace common
