// Inside the SRT layer: libsrt's process-wide state, the thread that waits
// on every socket, and the waits of blocking calls and tasks. Included by
// this module's .cpp files only.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/wake_batch.hpp"
#include "internal/protocols/srt/srt.hpp"

namespace velm::protocols::srt::detail {

using TimePoint = std::chrono::steady_clock::time_point;

// What a socket's waiters wait for: a change of `generation`, which the
// epoll thread bumps on every event of the socket (and Close, Cancel and new
// deadlines bump too). A waiter reads the generation, tries its operation,
// and waits only when the operation would block, for a generation other than
// the one it read: an event between the try and the wait is never lost.
struct Events {
  std::atomic<uint64_t> generation{0};
  std::mutex mutex;
  std::condition_variable changed;
  common::WaiterList waiters;
  std::atomic<int> blocked{0};  // threads in WaitBlocking

  void Bump();
  // Calls that wait for the next event now, blocking or not (tests wait for
  // one before they close or cancel what it waits on).
  [[nodiscard]] size_t Waiting() { return static_cast<size_t>(blocked.load()) + waiters.Size(); }
  // Waits until the generation differs from `seen` or the deadline passes
  // (TimePoint{}: none). Blocking form, for threads outside the pool.
  void WaitBlocking(uint64_t seen, TimePoint deadline);
  // The same for tasks.
  common::Task<void> Wait(uint64_t seen, TimePoint deadline);
};

// The operation loop of blocking calls: `attempt` returns a result, or
// nothing when the operation would block; `deadline` is read before each
// wait (a deadline set meanwhile applies). Before the thread waits, what
// its open common::WakeBatch gathered is woken (a publisher's burst of
// units must not wait on the next packet).
template <typename T, typename Attempt, typename Deadline>
common::Result<T> RunBlocking(Events& ev, Attempt& attempt, Deadline& deadline) {
  while (true) {
    const uint64_t seen = ev.generation.load(std::memory_order_acquire);
    if (std::optional<common::Result<T>> r = attempt()) return std::move(*r);
    const TimePoint d = deadline();
    if (d != TimePoint{} && common::SteadyClock().Now() >= d) return common::Fail(ErrDeadlineExceeded);
    assert(!common::Runtime::OnPoolThread() && "blocking SRT call on a pool thread");
    common::WakeBatch::Flush();
    ev.WaitBlocking(seen, d);
  }
}

template <typename T, typename Attempt, typename Deadline>
common::Task<common::Result<T>> RunAsync(Events& ev, Attempt attempt, Deadline deadline) {
  while (true) {
    const uint64_t seen = ev.generation.load(std::memory_order_acquire);
    if (std::optional<common::Result<T>> r = attempt()) co_return std::move(*r);
    const TimePoint d = deadline();
    if (d != TimePoint{} && common::SteadyClock().Now() >= d) co_return common::Fail(ErrDeadlineExceeded);
    co_await ev.Wait(seen, d);
  }
}

inline TimePoint NoDeadline() { return TimePoint{}; }

// libsrt for as long as one socket of the process needs it.
class Library {
 public:
  // The running library, started when it was not. Fails with libsrt's
  // error when it cannot start.
  [[nodiscard]] static common::Result<std::shared_ptr<Library>> Acquire();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Watches a socket: its events bump `events`. Unregister before closing.
  [[nodiscard]] common::Status Register(int socket, const std::shared_ptr<Events>& events);
  void Unregister(int socket);

  Library(int epoll);

 private:
  void Poll();

  const int epoll_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // The epoll thread sleeps here while no socket is watched (libsrt's wait
  // itself wakes every 10 ms).
  std::condition_variable watched_;
  std::unordered_map<int, std::weak_ptr<Events>> sockets_;
  std::thread thread_;  // last: started once the rest exists
};

// libsrt's last error of this thread, in our words.
[[nodiscard]] common::Error LastError();
// libsrt's last error code of this thread.
[[nodiscard]] int LastErrorCode();

// Applies the settings to a socket that is neither bound nor connected; the
// socket is made non-blocking. Fails with "unable to set option %s: %s".
[[nodiscard]] common::Status ApplyConfig(int socket, const Config& config, bool caller);

// Parses "host:port" (the host may be empty, a name, an IPv4 address or an
// IPv6 one in brackets) and resolves it; `passive` resolves an empty host as
// the wildcard address. The first IPv4 result is preferred.
struct ResolvedAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool wildcard = false;
};
[[nodiscard]] common::Result<ResolvedAddr> Resolve(std::string_view address, bool passive);

[[nodiscard]] Addr ToAddr(const sockaddr* sa);

// The bookkeeping of a listener that its hook trampoline reaches by id, so
// that a request arriving while the listener closes never touches a
// listener that is gone.
struct ListenerState {
  ConnRequestHook hook;
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;  // hooks running now
  bool closing = false;
};

// What a listener's accept thread took from libsrt and Accept has not
// handed out yet: accepted sockets, or the error of an accept.
struct AcceptQueue {
  std::mutex mutex;
  std::condition_variable changed;  // room in `ready`, or closing
  std::deque<common::Result<int>> ready;
  bool closing = false;
};

}  // namespace velm::protocols::srt::detail
