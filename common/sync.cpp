#include "common/sync.hpp"

#include <cassert>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>

#include "common/runtime.hpp"

namespace common {

// A waiter holds the completion of one suspended coroutine. It is completed
// exactly once: by Update when its condition holds, or by cancellation,
// whichever takes it first. The cancellation handler touches the list only
// once it took the waiter, while the coroutine is still suspended (so the
// list still exists: a resumed waiter may destroy what holds it at once).
struct WaiterList::Waiter {
  std::function<bool()> ready;
  std::function<void(boost::system::error_code)> complete;
  std::atomic<bool> taken{false};
};

WaiterList::~WaiterList() { assert(waiters_.empty()); }

size_t WaiterList::Size() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

Task<boost::system::error_code> WaiterList::Await(std::function<bool()> ready) {
  auto initiation = [this, &ready](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto waiter = std::make_shared<Waiter>();
    waiter->ready = std::move(ready);
    // The coroutine resumes on its own executor (which clears its
    // cancellation slot), never inside Update.
    waiter->complete = [shared](boost::system::error_code ec) {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, ec] { std::move (*shared)(ec); });
    };
    // The handler and its slot are touched only here, before the waiter is
    // listed; from then on another thread may complete it.
    std::unique_lock lock(mutex_);
    if (waiter->ready()) {
      waiter->taken.store(true, std::memory_order_relaxed);
      lock.unlock();
      waiter->complete({});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(*shared);
    if (slot.is_connected()) {
      slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        auto w = weak.lock();
        if (!w || w->taken.exchange(true, std::memory_order_acq_rel)) return;  // completed already
        {
          std::lock_guard lock(mutex_);
          waiters_.remove(w);
        }
        w->complete(asio::error::operation_aborted);
      });
    }
    waiters_.push_back(waiter);
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
  // A wait whose condition held but whose cancellation came before it
  // resumed (the loser of `a || b`, both ready at once) reports the
  // cancellation: the caller must not go on to take what it waited for
  // (a channel's value, say) only for it to be thrown away with the branch.
  if (!ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return asio::error::operation_aborted;
  }
  co_return ec;
}

Task<void> WaiterList::WaitUntil(std::function<bool()> ready) {
  const auto ec = co_await Await(std::move(ready));
  if (ec) throw boost::system::system_error(ec);
}

Task<bool> WaiterList::TryWaitUntil(std::function<bool()> ready) {
  const auto ec = co_await Await(std::move(ready));
  co_return !ec;
}

void WaiterList::Update(const std::function<void()>& change) {
  std::list<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mutex_);
    change();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->ready()) {
        // A waiter whose cancellation took it first is being removed by it.
        if (!(*it)->taken.exchange(true, std::memory_order_acq_rel)) ready.push_back(*it);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : ready) w->complete({});
}

void WaiterList::WaitBlockingUntil(std::function<bool()> ready) {
  // The waiter's completion runs after Update released the list; the
  // promise's shared state outlives whichever side finishes last.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (ready()) return;
    auto waiter = std::make_shared<Waiter>();
    waiter->ready = std::move(ready);
    waiter->complete = [done](boost::system::error_code) { done->set_value(); };
    waiters_.push_back(std::move(waiter));
  }
  future.wait();
}

// Setting and counting happen inside Update, and waiters of both kinds are
// completed from its list after it let go of the object: a waiter may
// destroy the signal or group as soon as it resumes.
void Signal::Set() {
  waiters_.Update([this] { set_.store(true, std::memory_order_release); });
}

Task<void> Signal::Wait() {
  // Set already: nothing to wait for, no trip through the executor (a
  // caller collecting many answers finds most of them set).
  if (IsSet() && (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
    co_return;
  }
  co_await waiters_.WaitUntil([this] { return set_.load(std::memory_order_acquire); });
}

void Signal::WaitBlocking() const {
  assert(!Runtime::OnPoolThread());
  waiters_.WaitBlockingUntil([this] { return set_.load(std::memory_order_acquire); });
}

void WaitGroup::Add(int64_t n) {
  waiters_.Update([&] {
    [[maybe_unused]] const int64_t now = count_.fetch_add(n, std::memory_order_acq_rel) + n;
    assert(now >= 0);
  });
}

int64_t WaitGroup::Count() const { return count_.load(std::memory_order_acquire); }

Task<void> WaitGroup::Wait() {
  co_await waiters_.WaitUntil([this] { return count_.load(std::memory_order_acquire) == 0; });
}

void WaitGroup::WaitBlocking() {
  assert(!Runtime::OnPoolThread());
  waiters_.WaitBlockingUntil([this] { return count_.load(std::memory_order_acquire) == 0; });
}

Timer::Timer(const asio::any_io_executor& ex, Clock& clock)
    : manual_(clock.Manual()), timer_(ex) {
  timer_.expires_at(Never());
  if (manual_ != nullptr) slot_ = manual_->NewSlot();
}

Timer::~Timer() {
  if (manual_ != nullptr) manual_->Release(slot_);
}

void Timer::Reset(std::chrono::steady_clock::duration after) {
  if (manual_ != nullptr) {
    ResetAt(manual_->Now() + after);
    return;
  }
  ++generation_;
  running_ = true;
  timer_.expires_after(after);  // cancels a pending wait, which then re-arms
}

void Timer::ResetAt(SteadyTime at) {
  ++generation_;
  running_ = true;
  if (manual_ != nullptr) {
    manual_->Arm(slot_, at);
    return;
  }
  timer_.expires_at(at);  // cancels a pending wait, which then re-arms
}

void Timer::Stop() {
  ++generation_;
  running_ = false;
  if (manual_ != nullptr) {
    manual_->Disarm(slot_);
    return;
  }
  timer_.expires_at(Never());
}

// One wait on the manual clock: true when the armed deadline was reached.
Task<bool> Timer::WaitManual() {
  auto initiation = [this](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto cancel = asio::get_associated_cancellation_slot(*shared);
    if (cancel.is_connected()) {
      cancel.assign([clock = manual_, slot = slot_](asio::cancellation_type) { clock->CancelWait(slot); });
    }
    // Completed once, by the clock (fired) or by cancellation; the task
    // resumes on its own executor, never inside the clock's call.
    manual_->Await(slot_, [shared](bool fired) {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, fired] {
        auto s = asio::get_associated_cancellation_slot(*shared);
        if (s.is_connected()) s.clear();
        std::move (*shared)(fired);
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                    asio::use_awaitable);
}

Task<void> Timer::Wait() {
  while (true) {
    const uint64_t generation = generation_;
    bool fired = false;
    if (manual_ != nullptr) {
      fired = co_await WaitManual();
    } else {
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      fired = !ec;
    }
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    // A reset or stop since the expiry means that it is stale. A reset
    // during the wait re-arms the system's timer (which ends the wait) but
    // moves the manual clock's wait, which then fires for the new deadline.
    const bool current = manual_ != nullptr ? !manual_->IsArmed(slot_) : generation == generation_;
    if (fired && current && running_) {
      running_ = false;
      co_return;
    }
  }
}

void Timer::AsyncWait(std::function<void()> fired) {
  const uint64_t generation = generation_;
  // As Wait: a stale expiry (a reset or stop since it was armed) waits again.
  auto done = [this, generation](bool expired, std::function<void()>& fn) {
    const bool current = manual_ != nullptr ? !manual_->IsArmed(slot_) : generation == generation_;
    if (expired && current && running_) {
      running_ = false;
      fn();
      return;
    }
    AsyncWait(std::move(fn));
  };
  if (manual_ != nullptr) {
    // The clock completes the wait on its own thread; the timer's state is
    // the executor's.
    manual_->Await(slot_, [this, done, fired = std::move(fired)](bool expired) mutable {
      asio::post(timer_.get_executor(), [done, expired, fired = std::move(fired)]() mutable { done(expired, fired); });
    });
    return;
  }
  timer_.async_wait(
      [done, fired = std::move(fired)](const boost::system::error_code& ec) mutable { done(!ec, fired); });
}

}  // namespace common
