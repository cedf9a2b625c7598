#include "common/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cassert>

namespace common {
namespace {
thread_local bool on_pool_thread = false;

// The cores this process may run on (a CPU set or taskset gives fewer than
// the machine has): more threads than that only take turns on them.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(unsigned threads) : context_(), work_(context_.get_executor()) {
  if (threads == 0) threads = usableCores();
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      on_pool_thread = true;
      context_.run();
    });
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  assert(!OnPoolThread());
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool Runtime::OnPoolThread() noexcept { return on_pool_thread; }

}  // namespace common
