// Helpers shared by the unit tests (included by *_test.cpp files only).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"

namespace common::testing {

// The error text of a result, or "" on success: lets a table of cases hold
// the expected message, with "" meaning "no error".
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? std::string() : std::string(r.error().Message());
}

// The bytes of a hexadecimal text (a fixture written as in a capture);
// fails the calling test on a malformed text.
inline Bytes Hex(std::string_view s) {
  auto b = HexDecode(s);
  EXPECT_TRUE(b) << s;
  return b ? std::move(*b) : Bytes{};
}

// The parts one after the other: a fixture built from pieces.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Waits until `condition()` holds, for a condition that another thread or
// process makes true and that nothing signals (a file written, a process
// gone, a count reached); false when it still does not hold after `limit`,
// a bound far above what a loaded machine needs, never a pace. Checks often
// at first, then every 10 ms. Prefer an event the code under test offers
// (a Signal, Collected::WaitFor, ManualClock::AwaitArmed, an idleness
// observer of the component) where there is one.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(50);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

// The values a component's task hands in (its reports, say), for the test
// thread to wait on. Any thread.
template <typename T>
class Collected {
 public:
  void Add(T value) {
    std::lock_guard lock(mutex_);
    got_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits (generously) until `count` values arrived; returns them all.
  std::vector<T> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= count; });
    return got_;
  }
  std::vector<T> Now() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> got_;
};

}  // namespace common::testing
