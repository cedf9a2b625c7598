// The component pattern: one strand, the tasks that run on it, requests from
// other tasks, and a two-step end (cancel, then wait).
//
// A component holds an `Actor`; everything that touches the component's
// state runs on the actor's strand: its tasks (coroutines started with
// `Spawn`) and the functions other components send it with `Call`, which are
// serialised with the tasks' steps exactly as requests of a run loop are.
//
//   class Path {
//     common::Actor actor_{runtime};
//     void Initialize() { actor_.Spawn([this]() -> common::Task<> { co_await Run(); }); }
//     common::Task<common::Result<Stream*>> AddReader(Req r) {
//       co_return co_await actor_.Call([this, r] { return DoAddReader(r); });
//     }
//     void Close() { actor_.Close(); }
//   };
//
// `Close` (or `Cancel`) ends every task: their current and later waits end
// with operation_aborted, which unwinds them; `Close` returns once all have
// ended. A request sent after cancellation fails with "terminated" instead of
// running.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"

namespace common {

// The answer of a request to an actor that has been cancelled.
inline constexpr ErrorKind ErrTerminated{"terminated"};

// Called with a description when a task ends with an exception other than
// cancellation: a programming error. The default prints it and aborts.
void SetTaskFailureHandler(std::function<void(std::string_view)> handler);

namespace actordetail {

template <typename T>
struct ToResult {
  using type = Result<T>;
};
template <typename T>
struct ToResult<Result<T>> {
  using type = Result<T>;
};

void ReportTaskFailure(std::exception_ptr e);

}  // namespace actordetail

class Actor {
 public:
  explicit Actor(Runtime& runtime) : Actor(runtime.MakeStrand()) {}
  explicit Actor(Strand strand) : state_(std::make_shared<State>(std::move(strand))) {}
  ~Actor() { assert(state_->tasks.Count() == 0 && "Close the actor before destroying it"); }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  const Strand& GetStrand() const noexcept { return state_->strand; }

  // True once Cancel or Close has been called.
  bool Cancelled() const noexcept { return state_->cancelled_flag.load(std::memory_order_acquire); }

  // Starts a task on the strand: `make_task()` returns the Task<void>, and is
  // kept alive until the task ends, so a coroutine lambda may capture. After
  // cancellation the task never starts.
  template <typename F>
  void Spawn(F make_task) {
    state_->tasks.Add();
    asio::post(state_->strand, [state = state_, make_task = std::move(make_task)]() mutable {
      if (state->cancelled) {
        state->tasks.Done();
        return;
      }
      const uint64_t id = state->next_task++;
      auto& running = state->running[id];
      // The callable overload keeps `make_task` (and a lambda's captures)
      // alive in the coroutine frame for as long as the task runs.
      asio::co_spawn(state->strand, std::move(make_task),
                     asio::bind_cancellation_slot(running.signal.slot(), [state, id](std::exception_ptr e) {
                       // The task's frame is gone: its slot must not be signalled
                       // any more, and the signal is released once this handler
                       // has returned.
                       state->running[id].ended = true;
                       actordetail::ReportTaskFailure(e);
                       asio::post(state->strand, [state, id] {
                         state->running.erase(id);
                         state->tasks.Done();
                       });
                     }));
    });
  }

  // Cancels every task. Any thread; idempotent.
  void Cancel();

  // Cancels, then waits until every task has ended. Blocking form for
  // threads outside the pool; tasks use AsyncClose.
  void Close() {
    Cancel();
    state_->tasks.WaitBlocking();
  }
  Task<void> AsyncClose() {
    Cancel();
    co_await state_->tasks.Wait();
  }

  // Runs `fn` on the strand and returns its result as a Result (a function
  // that returns a Result keeps it; void becomes Status), or ErrTerminated
  // once the actor is cancelled.
  template <typename F>
  auto Call(F fn) -> Task<typename actordetail::ToResult<std::invoke_result_t<F&>>::type> {
    using R = typename actordetail::ToResult<std::invoke_result_t<F&>>::type;
    // No coroutine frame of its own: the function is posted to the strand
    // and the answer posted back to the caller's executor.
    auto initiation = [](auto handler, std::shared_ptr<State> state, F fn) {
      asio::post(state->strand, [state, fn = std::move(fn), handler = std::move(handler)]() mutable {
        R result = Invoke<R>(*state, fn);
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiation), asio::use_awaitable,
                                                                         state_, std::move(fn));
  }

  // The same for threads outside the pool.
  template <typename F>
  auto CallBlocking(F fn) -> typename actordetail::ToResult<std::invoke_result_t<F&>>::type {
    using R = typename actordetail::ToResult<std::invoke_result_t<F&>>::type;
    assert(!Runtime::OnPoolThread());
    std::promise<R> promise;
    auto future = promise.get_future();
    asio::post(state_->strand, [state = state_, fn = std::move(fn), &promise]() mutable {
      promise.set_value(Invoke<R>(*state, fn));
    });
    return future.get();
  }

 private:
  struct State {
    explicit State(Strand s) : strand(std::move(s)) {}
    Strand strand;
    // Strand-only.
    bool cancelled = false;
    uint64_t next_task = 0;
    struct Running {
      asio::cancellation_signal signal;
      bool ended = false;
    };
    std::map<uint64_t, Running> running;
    // Any thread.
    std::atomic<bool> cancelled_flag{false};
    WaitGroup tasks;
  };

  template <typename R, typename F>
  static R Invoke(State& state, F& fn) {
    if (state.cancelled) return Fail(ErrTerminated);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return R{};
    } else {
      return R(fn());
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace common
