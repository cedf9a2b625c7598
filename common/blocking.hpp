// Running a task from a thread outside the runtime's pool and waiting for
// its result: a test's requests, the blocking forms of a component's
// operations, a tool's main.
#pragma once

#include <utility>

#include <boost/asio/use_future.hpp>

#include "common/asio.hpp"
#include "common/runtime.hpp"

namespace common {

// The task runs on a strand of its own, never on the bare pool: a task that
// combines waits with `a || b` must run on a strand (see common/sync.hpp).
// Blocks the calling thread, which therefore must not be one of the pool's.
template <typename T>
T RunBlocking(Runtime& runtime, Task<T> task) {
  return asio::co_spawn(runtime.MakeStrand(), std::move(task), asio::use_future).get();
}

}  // namespace common
