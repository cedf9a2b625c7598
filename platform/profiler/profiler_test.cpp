/*
 * Runs the profiler on the test process itself, so the expected results come from threads and
 * profiles that the tests set up. One test parks a second thread in a known function and looks for
 * that function in the collected stacks. Another checks the command line and the allocator's text.
 * The last takes a CPU profile through start, refusal of a second, stop and start again, and reads
 * the header words of the result.
 */
#include "platform/profiler/profiler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace velm::platform {
namespace {

// Spins in a function of its own until told to stop; says when it runs.
[[gnu::noinline]] void SpinUntil(const std::atomic<bool>& stop, std::atomic<bool>& running) {
  // Set from inside the function, so a caller that sees it knows this frame is already on the
  // thread's stack.
  running = true;
  volatile uint64_t x = 0;
  while (!stop.load()) x = x + 1;
}

TEST(PlatformProfiler, ThreadsStacksAndSymbols) {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread spinner([&] { SpinUntil(stop, running); });
  while (!running.load()) std::this_thread::yield();
  auto threads = Threads(true);
  // The spinner is stopped and joined before any ASSERT: a failing one returns from the test, and
  // destroying a thread still joinable ends the process.
  stop = true;
  spinner.join();
  ASSERT_TRUE(threads) << threads.error().Message();
  ASSERT_GE(threads->size(), 2u);
  int withSpin = 0;
  for (const auto& t : *threads) {
    EXPECT_GT(t.ID, 0);
    EXPECT_FALSE(t.Stack.empty()) << t.ID;
    for (auto pc : t.Stack) {
      if (SymbolName(pc).find("SpinUntil") != std::string::npos) withSpin++;
    }
  }
  EXPECT_EQ(withSpin, 1);
  // One byte past the entry: an address inside the function must resolve to its name too, as the
  // return addresses in a stack do.
  EXPECT_EQ(SymbolName(reinterpret_cast<uintptr_t>(&SpinUntil) + 1),
            "velm::platform::(anonymous namespace)::SpinUntil(std::atomic<bool> const&, std::atomic<bool>&)");
  EXPECT_EQ(SymbolName(0), "");

  auto plain = Threads(false);
  ASSERT_TRUE(plain);
  for (const auto& t : *plain) EXPECT_TRUE(t.Stack.empty());
}

TEST(PlatformProfiler, CommandLineAndAllocator) {
  auto args = CommandLine();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("platform_profiler_tests"), std::string::npos);
  EXPECT_NE(AllocatorStats().find("arena: "), std::string::npos);
}

TEST(PlatformProfiler, CPUProfileOneAtATime) {
  auto p = CPUProfile::Start();
  ASSERT_TRUE(p) << p.error().Message();
  auto second = CPUProfile::Start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "a CPU profile is already being taken");
  auto bytes = (*p)->Stop();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // The legacy header: 0, 3 words, version 0, the period in microseconds, 0.
  ASSERT_GE(bytes->size(), 5 * sizeof(uint64_t));
  uint64_t header[5];
  std::memcpy(header, bytes->data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  EXPECT_FALSE((*p)->Stop());
  // Free again.
  auto third = CPUProfile::Start();
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace velm::platform
