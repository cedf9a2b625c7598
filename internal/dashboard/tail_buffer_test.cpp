#include "internal/dashboard/tail_buffer.hpp"

#include <gtest/gtest.h>

namespace velm::dashboard {
namespace {

TEST(TailBuffer, KeepsTheEnd) {
  tailBuffer t(8);
  EXPECT_EQ(t.Write("hello "), 6u);
  EXPECT_EQ(t.Write("world"), 5u);
  EXPECT_EQ(t.String(), "lo world");
  EXPECT_EQ(t.Write("0123456789"), 10u);
  EXPECT_EQ(t.String(), "23456789");
}

}  // namespace
}  // namespace velm::dashboard
