#include "platform/readable_wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

namespace velm::platform {
namespace {

constexpr common::ErrorKind ErrLate{"late"};

TEST(ReadableWait, EndsReadableWokenOrLate) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto wake = NewWakeFD();
  ASSERT_TRUE(wake) << wake.error().Message();
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);

  // A deadline that has passed, whatever else is there.
  auto end = WaitReadable(p[0], *wake, std::chrono::steady_clock::now() - std::chrono::seconds(1), ErrLate);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrLate));

  // A signal is taken by the wait it ends: the next wait does not see it.
  Wake(*wake);
  Wake(*wake);
  end = WaitReadable(p[0], *wake, far, ErrLate);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, WaitEnd::Woken);
  end = WaitReadable(p[0], *wake, std::chrono::steady_clock::now(), ErrLate);
  EXPECT_FALSE(end);

  // Data to read, with and without a deadline.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  for (std::optional<common::SteadyTime> deadline : {std::optional<common::SteadyTime>(far),
                                                     std::optional<common::SteadyTime>()}) {
    end = WaitReadable(p[0], *wake, deadline, ErrLate);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, WaitEnd::Readable);
  }

  // A closed writer is reported as readable too (the read then sees the end).
  char c = 0;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  close(p[1]);
  end = WaitReadable(p[0], *wake, far, ErrLate);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, WaitEnd::Readable);
  close(p[0]);
  close(*wake);
}

}  // namespace
}  // namespace velm::platform
