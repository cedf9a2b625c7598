#include "hlslib/broadcast.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

namespace sundrel {

struct Broadcast::Waiter {
  std::function<void(boost::system::error_code)> complete;
};

uint64_t Broadcast::Generation() const {
  std::lock_guard guard(mutex_);
  return generation_;
}

common::Task<bool> Broadcast::Wait(uint64_t seen) {
  namespace asio = common::asio;
  auto initiation = [this, seen](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto waiter = std::make_shared<Waiter>();
    waiter->complete = [shared](boost::system::error_code ec) {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, ec] {
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(ec);
      });
    };
    {
      std::unique_lock guard(mutex_);
      if (generation_ != seen) {
        guard.unlock();
        waiter->complete({});
        return;
      }
      waiters_.push_back(waiter);
    }
    auto slot = asio::get_associated_cancellation_slot(*shared);
    if (slot.is_connected()) {
      slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        std::shared_ptr<Waiter> w;
        {
          std::lock_guard guard(mutex_);
          w = weak.lock();
          if (!w) return;
          auto it = std::find(waiters_.begin(), waiters_.end(), w);
          if (it == waiters_.end()) return;  // being woken already
          waiters_.erase(it);
        }
        w->complete(asio::error::operation_aborted);
      });
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
  co_return !ec;
}

void Broadcast::NotifyAll() {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard guard(mutex_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->complete({});
}

size_t Broadcast::Waiting() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

}  // namespace sundrel
