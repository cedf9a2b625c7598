// Pulling from a RingBuffer in a coroutine.
//
//   while (auto item = co_await common::AsyncPull(*queue)) { ... }
//
// A hot consumer drains with TryPull and sleeps with AsyncWaitReadable, which
// costs no coroutine frame per item:
//
//   for (T item;;) {
//     while (queue->TryPull(item)) Process(item);
//     if (queue->Closed()) break;
//     co_await common::AsyncWaitReadable(*queue);
//   }
//
// The wait is cancellable: closing the consumer's actor ends it with
// operation_aborted like any other wait.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "common/asio.hpp"
#include "common/ring_buffer.hpp"

namespace common {
namespace ringdetail {

// One suspended consumer: the completion handler, resumed on its own
// executor either by a producer's wake-up or by cancellation, whichever
// first takes the buffer's sleep flag.
template <typename T, typename Handler>
struct Sleeper {
  RingBuffer<T>* buffer;
  Handler handler;

  // Nodes come from the thread's recycled memory: one is made per sleep.
  using Allocator = asio::recycling_allocator<Sleeper>;
  static Sleeper* Make(RingBuffer<T>* b, Handler&& h) {
    Allocator alloc;
    Sleeper* p = alloc.allocate(1);
    return ::new (static_cast<void*>(p)) Sleeper{b, std::move(h)};
  }
  static void Destroy(Sleeper* p) {
    p->~Sleeper();
    Allocator().deallocate(p, 1);
  }

  static void Wake(void* ctx) { static_cast<Sleeper*>(ctx)->Complete({}); }

  void Complete(boost::system::error_code ec) {
    auto ex = asio::get_associated_executor(handler);
    // Resume on the consumer's executor, where its cancellation slot lives.
    asio::post(ex, [self = this, ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(self->handler);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(self->handler);
      Destroy(self);
      std::move(h)(ec);
    });
  }
};

template <typename T>
struct WaitInitiation {
  RingBuffer<T>* buffer;

  template <typename Handler>
  void operator()(Handler&& handler) const {
    using Node = Sleeper<T, std::decay_t<Handler>>;
    auto* node = Node::Make(buffer, std::forward<Handler>(handler));
    if (!buffer->Arm(Waker{&Node::Wake, node})) {
      node->Complete({});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(node->handler);
    if (slot.is_connected()) {
      slot.assign([node](asio::cancellation_type) {
        // Only when no producer has taken the flag; otherwise its wake-up
        // is already on its way and completes the wait.
        if (node->buffer->Disarm()) node->Complete(asio::error::operation_aborted);
      });
    }
  }
};

}  // namespace ringdetail

// Suspends until the buffer may hold an item or is closed.
template <typename T>
auto AsyncWaitReadable(RingBuffer<T>& buffer) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      ringdetail::WaitInitiation<T>{&buffer}, asio::use_awaitable);
}

// The next item, or nothing once the buffer is closed.
template <typename T>
Task<std::optional<T>> AsyncPull(RingBuffer<T>& buffer) {
  while (true) {
    T item;
    if (buffer.TryPull(item)) co_return item;
    if (buffer.Closed()) co_return std::nullopt;
    co_await AsyncWaitReadable(buffer);
  }
}

}  // namespace common
