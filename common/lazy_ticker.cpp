/*
 * Start and Wake each record their half of the condition under the mutex, and startIfDue creates
 * the Ticker once both are present. Stopping sets stopped_, which bars any later start.
 */
#include "common/lazy_ticker.hpp"

namespace common {

void LazyTicker::Start(std::chrono::steady_clock::duration period, std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  period_ = period;
  tick_ = std::move(tick);
  started_ = true;
  startIfDue();
}

void LazyTicker::Wake() {
  if (settled_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  woken_ = true;
  startIfDue();
}

void LazyTicker::startIfDue() {
  if (!started_ || !woken_ || stopped_ || ticker_) return;
  ticker_ = std::make_unique<Ticker>(runtime_, clock_);
  ticker_->Start(period_, tick_);
  settled_.store(true, std::memory_order_release);
}

void LazyTicker::Stop() {
  {
    // The scope frees the lock before the wait; ticker_ can't change after stopped_ is set.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    settled_.store(true, std::memory_order_release);
    if (!ticker_) return;
  }
  // No Wake starts a task any more; the one started, if any, ends here.
  ticker_->Stop();
}

Task<void> LazyTicker::AsyncStop() {
  {
    // Must not be held across co_await, as the coroutine may resume on another thread.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    settled_.store(true, std::memory_order_release);
    if (!ticker_) co_return;
  }
  co_await ticker_->AsyncStop();
}

}  // namespace common
