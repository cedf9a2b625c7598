// A Ticker that costs nothing until there is something to report: the
// reporting loop of components that batch frequent events (counterdumper,
// errordumper), of which many exist and most never see an event.
//
//   common::LazyTicker ticker(runtime);
//   ticker.Start(std::chrono::seconds(1), [this] { Report(); });
//   ... ticker.Wake() after each event is counted (any thread) ...
//   ticker.Stop();
//
// The task (a common::Ticker) starts with the first `Wake` after `Start`,
// or at `Start` when a `Wake` came before; once started it runs until `Stop`.
// Nothing starts after `Stop`. `Wake` is safe from any thread, before
// `Start` and after `Stop` too; once the task runs (or it is stopped) it is
// one atomic load. As with a Ticker, an owner whose function uses its other
// members declares the ticker after them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/ticker.hpp"

namespace common {

class LazyTicker {
 public:
  explicit LazyTicker(Runtime& runtime, Clock& clock = SteadyClock()) : runtime_(runtime), clock_(clock) {}
  LazyTicker(const LazyTicker&) = delete;
  LazyTicker& operator=(const LazyTicker&) = delete;

  // Turns ticking on: `tick` is called every `period` on the task once it
  // runs. Once.
  void Start(std::chrono::steady_clock::duration period, std::function<void()> tick);
  // There is something to report: starts the task when it is due.
  void Wake();
  // Ends the task, if it runs, and waits for it: the blocking form for
  // threads outside the runtime's pool, and the form for tasks.
  void Stop();
  Task<void> AsyncStop();

 private:
  // Under the lock.
  void startIfDue();

  Runtime& runtime_;
  Clock& clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::duration period_{};
  std::function<void()> tick_;
  bool started_ = false;
  bool woken_ = false;
  bool stopped_ = false;
  // Set once the task runs or is stopped: Wake has nothing left to do.
  std::atomic<bool> settled_{false};
  // Last: it stops (and so calls tick no more) before the rest goes.
  std::unique_ptr<Ticker> ticker_;  // once started (most never are)
};

}  // namespace common
