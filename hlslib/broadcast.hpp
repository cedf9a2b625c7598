// A condition that coroutines wait on and that is broadcast to all of them:
// the muxer's rotations wake every playlist request waiting for new content,
// and a waiting request holds no thread.
//
//   std::unique_lock lock(mutex);
//   while (!ready()) {
//     if (!co_await changed.Wait(lock)) co_return;   // cancelled
//     lock.lock();
//   }
//
//   { std::lock_guard lock(mutex); ...change... }
//   changed.NotifyAll();
//
// Wait queues the caller while the caller's lock is held, so a broadcast made
// after the change cannot be missed. A waiter resumes on its own executor. A
// wait that is cancelled (through the awaiting coroutine's cancellation slot,
// as awaitable operators do for the losers of `a || b`) leaves the queue and
// completes with false.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "common/asio.hpp"

namespace sundrel {

class Broadcast {
 public:
  Broadcast() = default;
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Called with lock held; releases it once the caller is queued (and does
  // not take it again). True when woken by NotifyAll, false when cancelled.
  common::Task<bool> Wait(std::unique_lock<std::mutex>& lock);

  // Wakes every waiter queued so far. Any thread.
  void NotifyAll();

  // Waiters queued now.
  [[nodiscard]] size_t Waiting() const;

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace sundrel
