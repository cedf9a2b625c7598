/*
 * Puts a variable whose value holds a second "=" into the real environment and expects one entry
 * for it, value intact.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velm::platform {
namespace {

TEST(Environment, EntriesSplitAtTheFirstEquals) {
  ASSERT_EQ(::setenv("VELM_PLATFORM_TEST", "a=b", 1), 0);
  int found = 0;
  for (const auto& [name, value] : Environment()) {
    if (name != "VELM_PLATFORM_TEST") continue;
    ++found;
    EXPECT_EQ(value, "a=b");
  }
  EXPECT_EQ(found, 1);
  ::unsetenv("VELM_PLATFORM_TEST");
}

}  // namespace
}  // namespace velm::platform
