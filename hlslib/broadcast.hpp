// A condition that coroutines wait on and that is broadcast to all of them:
// the muxer's rotations wake every playlist request waiting for new content,
// and a waiting request holds no thread.
//
//   std::unique_lock lock(mutex);
//   while (!ready()) {
//     const uint64_t seen = changed.Generation();   // under the state's lock
//     lock.unlock();
//     if (!co_await changed.Wait(seen)) co_return;  // cancelled
//     lock.lock();
//   }
//
//   { std::lock_guard lock(mutex); ...change... }
//   changed.NotifyAll();
//
// Each broadcast starts a new generation. A wait for a generation already
// left behind completes at once, so a broadcast made between the check and
// the wait is never missed, and the state's lock is not held while waiting
// (the wait can run as one branch of `a || b`, whose operands start on their
// own). A waiter resumes on its own executor. A cancelled wait (the loser of
// `a || b`) leaves the queue and completes with false.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/asio.hpp"
#include "common/sync.hpp"

namespace sundrel {

class Broadcast {
 public:
  Broadcast() = default;
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // The current generation; read it under the lock of the state the
  // condition is about, right after checking that state.
  [[nodiscard]] uint64_t Generation() const;

  // Completes once a broadcast after generation `seen` happened: true; false
  // when cancelled first.
  common::Task<bool> Wait(uint64_t seen);

  // Starts a new generation and wakes every waiter. Any thread.
  void NotifyAll();

  // Waiters queued now.
  [[nodiscard]] size_t Waiting() const;

 private:
  std::atomic<uint64_t> generation_{0};  // raised under the waiter list's lock
  mutable common::WaiterList waiters_;
};

}  // namespace sundrel
