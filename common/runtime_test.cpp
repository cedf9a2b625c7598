#include "common/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

namespace common {
namespace {

// Without a count, the pool has one thread per core this process may run
// on, not per core of the machine.
TEST(Runtime, OneThreadPerUsableCore) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const auto usable = static_cast<unsigned>(CPU_COUNT(&set));
  {
    Runtime rt;
    EXPECT_EQ(rt.Threads(), usable);
  }
  Runtime two(2);
  EXPECT_EQ(two.Threads(), 2u);
}

}  // namespace
}  // namespace common
