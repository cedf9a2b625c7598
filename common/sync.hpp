// The small waits of component tasks: a one-shot signal, a wait group, a
// timer that never fires once stopped, and a channel. All but the timer may
// be used from any thread.
//
// Waits are awaitables of the calling coroutine and end with
// operation_aborted when its task is cancelled (also when the cancellation
// comes after the awaited condition held but before the coroutine resumed).
// Several waits combine with Asio's awaitable operators:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto which = co_await (requests.Receive() || timer.Wait() || done.Wait());
//   // which.index() tells the winner; the others were cancelled.
//
// A task that combines waits so must run on a strand (every component's
// task does; a task started from outside, a test's say, takes a strand of
// its own): Asio runs the operands as tasks on the same executor and cancels
// the losers from the winner's completion, while a loser that completed too
// clears its cancellation slot as it resumes. On a pool of threads without a
// strand the two meet on different threads and the cancellation runs a
// handler being destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"
#include "common/clock.hpp"

namespace common {

// Coroutines waiting for a condition that another thread makes true. The
// condition is tested and the waiter queued under one lock, so a
// notification is never lost.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  ~WaiterList();

  // Completes when `ready()` holds; `ready` is called under the list's lock.
  Task<void> WaitUntil(std::function<bool()> ready);
  // The same, but a cancelled wait returns false instead of throwing.
  Task<bool> TryWaitUntil(std::function<bool()> ready);

  // Runs `change` under the lock, then resumes every waiter whose condition
  // now holds.
  void Update(const std::function<void()>& change);

  // For threads outside the runtime's pool: blocks until `ready()` holds.
  // Returns only once the completing Update has let go of the list, so the
  // caller may destroy what holds it right away.
  void WaitBlockingUntil(std::function<bool()> ready);

  // Waiters queued now.
  size_t Size();

 private:
  struct Waiter;
  Task<boost::system::error_code> Await(std::function<bool()> ready);
  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A one-shot event: `Set` once, from any thread; waits complete from then on.
class Signal {
 public:
  void Set();
  bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }
  Task<void> Wait();
  // For threads outside the runtime's pool.
  void WaitBlocking() const;

 private:
  std::atomic<bool> set_{false};
  mutable WaiterList waiters_;
};

// Counts running tasks; waits complete when the count is zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  int64_t Count() const;
  Task<void> Wait();
  // For threads outside the runtime's pool.
  void WaitBlocking();

 private:
  std::atomic<int64_t> count_{0};
  WaiterList waiters_;
};

// A timer for one task: used from its strand only. After `Stop` a wait never
// reports the expiry, even when the time had already passed; a stopped timer
// waits until it is reset (or the task is cancelled). A reset while a wait
// is pending moves that wait's deadline. The clock is the steady clock
// unless another is given (a ManualClock in tests); it must outlive the
// timer.
class Timer {
 public:
  explicit Timer(const asio::any_io_executor& ex, Clock& clock = SteadyClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Reset(std::chrono::steady_clock::duration after);
  // Fires at the instant of the timer's clock.
  void ResetAt(SteadyTime at);
  void Stop();
  bool Running() const noexcept { return running_; }

  // Completes when the timer fires.
  Task<void> Wait();
  // The same without a task: calls `fired` once, on the timer's executor,
  // when the timer fires as Wait would complete. Until then the pending wait
  // holds `fired` and what it holds (a stopped timer: until it is reset).
  // One wait at a time; from the timer's executor.
  void AsyncWait(std::function<void()> fired);

 private:
  static std::chrono::steady_clock::time_point Never() { return std::chrono::steady_clock::time_point::max(); }
  Task<bool> WaitManual();

  ManualClock* const manual_;
  std::shared_ptr<ManualClock::Slot> slot_;  // with a manual clock
  asio::steady_timer timer_;                 // with the steady clock
  uint64_t generation_ = 0;
  bool running_ = false;
};

// A bounded queue of values between tasks and threads. Senders wait while
// it is full; receivers wait while it is empty; after Close, sends fail and
// receivers drain what is queued, then get nothing.
template <typename T>
class Channel {
 public:
  // capacity must be at least 1.
  explicit Channel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // False once the channel is closed.
  Task<bool> Send(T value) {
    while (true) {
      bool sent = false;
      bool closed = false;
      waiters_.Update([&] {
        closed = closed_;
        if (!closed_ && Queued() < capacity_) {
          items_.push_back(std::move(value));
          sent = true;
        }
      });
      if (sent) co_return true;
      if (closed) co_return false;
      co_await waiters_.WaitUntil([this] { return closed_ || Queued() < capacity_; });
    }
  }

  // Never waits: false when the channel is full or closed.
  bool TrySend(T value) {
    bool sent = false;
    waiters_.Update([&] {
      if (!closed_ && Queued() < capacity_) {
        items_.push_back(std::move(value));
        sent = true;
      }
    });
    return sent;
  }

  // Never waits: the next value, or nothing when none is queued.
  std::optional<T> TryReceive() {
    std::optional<T> value;
    waiters_.Update([&] {
      if (Queued() > 0) value.emplace(Pop());
    });
    return value;
  }

  // The next value; nothing once the channel is closed and drained.
  Task<std::optional<T>> Receive() {
    while (true) {
      std::optional<T> value;
      bool closed = false;
      waiters_.Update([&] {
        closed = closed_;
        if (Queued() > 0) value.emplace(Pop());
      });
      if (value) co_return value;
      if (closed) co_return std::nullopt;
      co_await waiters_.WaitUntil([this] { return closed_ || Queued() > 0; });
    }
  }

  void Close() {
    waiters_.Update([this] { closed_ = true; });
  }

 private:
  // Under the waiter list's lock.
  size_t Queued() const noexcept { return items_.size() - head_; }
  T Pop() {
    T value = std::move(items_[head_]);
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return value;
  }

  const size_t capacity_;
  // Guarded by the waiter list's lock (every access goes through Update or
  // a waiter's condition). The queue is the items from head_ on; the vector
  // keeps its room once used and moves the rest forward when half of it has
  // been taken, so a channel that never carried a value holds no memory and
  // a busy one at most about twice what it queued at once.
  std::vector<T> items_;
  size_t head_ = 0;
  bool closed_ = false;
  WaiterList waiters_;
};

}  // namespace common
