// Crossing between the runtime's pool and threads that may block.
//
// RunBlocking: a thread outside the pool (a test, the blocking form of a
// component's operation, a tool's main) runs a task and waits for it.
// OffPool: a task runs a blocking call (file I/O with retries, a lock that
// is only taken off the pool) on a thread of its own and waits for it
// without holding a thread of the pool.
//
//   auto st = co_await common::OffPool([&] { return store.Update(change); });
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/use_future.hpp>

#include "common/asio.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"

namespace common {

// The task runs on a strand of its own, never on the bare pool: a task that
// combines waits with `a || b` must run on a strand (see common/sync.hpp).
// Blocks the calling thread, which therefore must not be one of the pool's.
template <typename T>
T RunBlocking(Runtime& runtime, Task<T> task) {
  return asio::co_spawn(runtime.MakeStrand(), std::move(task), asio::use_future).get();
}

// Runs `fn` on a new thread and completes with its result. The thread is
// joined before the task goes on, also when the task is cancelled while it
// waits, so `fn` may refer to the caller's locals.
template <typename Fn>
Task<std::invoke_result_t<Fn&>> OffPool(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto done = std::make_shared<Channel<Slot>>(1);
  std::thread worker([&fn, done] {
    if constexpr (std::is_void_v<R>) {
      fn();
      (void)done->TrySend(std::monostate{});
    } else {
      (void)done->TrySend(fn());
    }
  });
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } join{worker};
  std::optional<Slot> out = co_await done->Receive();
  worker.join();
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace common
