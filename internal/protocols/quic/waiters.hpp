// What a connection's and its streams' tasks wait for.
//
// The same contract as common::WaiterList (a condition tested and the
// waiter queued under one lock; cancellation as for every wait), with one
// more way to resume: an update made by the endpoint's read loop, while it
// hands a datagram's frames to the connection, resumes the woken tasks on
// the read loop's own thread once its handler has returned (asio's defer),
// instead of queueing them for another pool thread, which costs that
// thread's wake-up for every datagram of a stream a task reads.
//
// Only a handler that returns to its executor without waiting for what the
// woken tasks do may resume so: a deferred task runs after it. The read
// loop and the connection's receive handler do; every other caller uses the
// ordinary update.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/asio.hpp"

namespace velm::protocols::quic {

class Waiters {
 public:
  enum class Resume {
    Post,   // on the task's executor, from any thread
    Defer,  // after the calling handler returned, on its thread when it can
  };

  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  ~Waiters();

  // Completes when `ready()` holds (at once, without suspending, when it
  // already does); `ready` is called under the list's lock.
  common::Task<void> WaitUntil(std::function<bool()> ready);
  // The same, but a cancelled wait returns false instead of throwing.
  common::Task<bool> TryWaitUntil(std::function<bool()> ready);

  // Runs `change` under the lock, then resumes every waiter whose condition
  // now holds.
  void Update(const std::function<void()>& change, Resume how = Resume::Post);

  // Waiters queued now.
  size_t Size();

 private:
  struct Waiter;
  common::Task<boost::system::error_code> Await(std::function<bool()> ready);
  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velm::protocols::quic
