#include "common/runtime.hpp"

#include <cassert>

namespace common {
namespace {
thread_local bool on_pool_thread = false;
}  // namespace

Runtime::Runtime(unsigned threads) : context_(), work_(context_.get_executor()) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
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
