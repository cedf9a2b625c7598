// The process's event loop: one io_context run by a pool of threads.
//
// Components get their strands from `Context()`. `Stop` ends the pool; it is
// called once at shutdown, after every component has been closed.
#pragma once

#include <thread>
#include <vector>

#include "common/asio.hpp"

namespace common {

class Runtime {
 public:
  // threads == 0 means one thread per core this process may run on.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Context() noexcept { return context_; }
  Strand MakeStrand() { return asio::make_strand(context_.get_executor()); }
  unsigned Threads() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Stops the loop and joins the threads. Idempotent; must not be called from
  // a pool thread.
  void Stop();

  // True on a thread of any Runtime's pool. Blocking waits assert that they
  // are not on one: a pool thread never blocks waiting for another component.
  static bool OnPoolThread() noexcept;

 private:
  asio::io_context context_;
  asio::executor_work_guard<Executor> work_;
  std::vector<std::thread> threads_;
};

}  // namespace common
