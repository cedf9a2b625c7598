// The inbox of a component's run loop: requests and timer events pushed from
// any task, taken one at a time by the loop, which may wait (co_await) while
// it serves one. After Close, pushes fail and the loop drains what is left.
//
// Every requester waits for its own answer before it sends another request,
// and each timer has at most one event queued, so the inbox holds at most one
// entry per requester and timer.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/actor.hpp"
#include "common/asio.hpp"
#include "common/sync.hpp"

namespace velm::core {

template <typename T>
class EventQueue {
 public:
  // False once the queue is closed.
  bool Push(T value) {
    bool pushed = false;
    waiters_.Update([&] {
      if (closed_) return;
      items_.push_back(std::move(value));
      pushed = true;
    });
    return pushed;
  }

  // The next value; nothing once the queue is closed and drained.
  common::Task<std::optional<T>> Pop() {
    co_await waiters_.WaitUntil([this] { return closed_ || !items_.empty(); });
    std::optional<T> value;
    waiters_.Update([&] {
      if (!items_.empty()) {
        value.emplace(std::move(items_.front()));
        items_.pop_front();
      }
    });
    co_return value;
  }

  // Closes the queue and returns what was still in it.
  std::deque<T> Close() {
    std::deque<T> rest;
    waiters_.Update([&] {
      closed_ = true;
      rest.swap(items_);
    });
    return rest;
  }

 private:
  // Guarded by the waiter list's lock.
  std::deque<T> items_;
  bool closed_ = false;
  common::WaiterList waiters_;
};

// The answer to one request: set once by the serving task, awaited by the
// requester.
template <typename T>
struct Reply {
  common::Result<T> result = common::Fail(common::ErrTerminated);
  common::Signal done;

  void Set(common::Result<T> r) {
    if (done.IsSet()) return;
    // Made anew rather than assigned: g++ 12's optimiser misreads the
    // assignment of a result between its error and value states and warns
    // of an uninitialised error.
    static_assert(std::is_nothrow_move_constructible_v<common::Result<T>>);
    std::destroy_at(&result);
    std::construct_at(&result, std::move(r));
    done.Set();
  }
};

}  // namespace velm::core
