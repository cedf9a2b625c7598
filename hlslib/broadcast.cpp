/*
 * Lets coroutines wait for a generation counter to differ from the value they last saw.
 */
#include "hlslib/broadcast.hpp"

#include <utility>

namespace sundrel {

uint64_t Broadcast::Generation() const { return generation_.load(std::memory_order_acquire); }

common::Task<bool> Broadcast::Wait(uint64_t seen) {
  // Tests for inequality, so a generation that has already moved past seen satisfies it too.
  auto moved_on = [this, seen] { return generation_.load(std::memory_order_acquire) != seen; };
  co_return co_await waiters_.TryWaitUntil(std::move(moved_on));
}

void Broadcast::NotifyAll() {
  waiters_.Update([this] { generation_.fetch_add(1, std::memory_order_acq_rel); });
}

size_t Broadcast::Waiting() const { return waiters_.Size(); }

}  // namespace sundrel
