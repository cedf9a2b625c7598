#include "internal/protocols/quic/waiters.hpp"

#include <atomic>
#include <cassert>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>

namespace velm::protocols::quic {

namespace asio = common::asio;

// A waiter holds the completion of one suspended coroutine, completed
// exactly once: by Update when its condition holds, or by cancellation,
// whichever takes it first. The cancellation handler touches the list only
// once it took the waiter, while the coroutine is still suspended.
struct Waiters::Waiter {
  std::function<bool()> ready;
  std::function<void(boost::system::error_code, Resume)> complete;
  std::atomic<bool> taken{false};
};

Waiters::~Waiters() { assert(waiters_.empty()); }

size_t Waiters::Size() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

common::Task<boost::system::error_code> Waiters::Await(std::function<bool()> ready) {
  // A condition that already holds (a read of bytes that have arrived)
  // completes here, without a waiter: a post to resume on the task's
  // executor woke another pool thread for nearly every stream read.
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    held = ready();
  }
  if (held) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return asio::error::operation_aborted;
    }
    co_return boost::system::error_code{};
  }
  auto initiation = [this, &ready](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto waiter = std::make_shared<Waiter>();
    waiter->ready = std::move(ready);
    // The coroutine resumes on its own executor (which clears its
    // cancellation slot), never inside Update.
    waiter->complete = [shared](boost::system::error_code ec, Resume how) {
      auto ex = asio::get_associated_executor(*shared);
      if (how == Resume::Defer) {
        asio::defer(ex, [shared, ec] { std::move (*shared)(ec); });
      } else {
        asio::post(ex, [shared, ec] { std::move (*shared)(ec); });
      }
    };
    std::unique_lock lock(mutex_);
    if (waiter->ready()) {
      waiter->taken.store(true, std::memory_order_relaxed);
      lock.unlock();
      waiter->complete({}, Resume::Post);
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
        w->complete(asio::error::operation_aborted, Resume::Post);
      });
    }
    waiters_.push_back(waiter);
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
  // A wait whose condition held but whose cancellation came before it
  // resumed (the loser of `a || b`) reports the cancellation: the caller
  // must not go on to take what it waited for.
  if (!ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return asio::error::operation_aborted;
  }
  co_return ec;
}

common::Task<void> Waiters::WaitUntil(std::function<bool()> ready) {
  const auto ec = co_await Await(std::move(ready));
  if (ec) throw boost::system::system_error(ec);
}

common::Task<bool> Waiters::TryWaitUntil(std::function<bool()> ready) {
  const auto ec = co_await Await(std::move(ready));
  co_return !ec;
}

void Waiters::Update(const std::function<void()>& change, Resume how) {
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
  for (auto& w : ready) w->complete({}, how);
}

}  // namespace velm::protocols::quic
