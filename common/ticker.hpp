// A task of its own that calls a function at fixed points a period apart:
// the reporting loop of the components that batch frequent events into at
// most one report a period (counterdumper, errordumper).
//
//   common::Ticker ticker(runtime);
//   ticker.Start(std::chrono::seconds(1), [this] { Report(); });
//   ...
//   ticker.Stop();
//
// The points are fixed, as with a ticker: a late call does not shift the
// ones after it, and points missed while a call ran long are dropped rather
// than made up in a burst. `Stop` ends the task and waits for it, so once it
// returns the function is neither running nor called again; a ticker
// destroyed while still running stops itself the same way (off the pool).
// An owner whose function uses its other members declares the ticker after
// them, so that it stops before they are destroyed. The points are read on
// the given clock (a ManualClock in tests), which must outlive the ticker.
#pragma once

#include <chrono>
#include <functional>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"

namespace common {

class Ticker {
 public:
  explicit Ticker(Runtime& runtime, Clock& clock = SteadyClock()) : clock_(clock), actor_(runtime) {}
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Starts the task, which calls `tick` every `period` on the ticker's
  // strand, the first time one period from now. Once.
  void Start(std::chrono::steady_clock::duration period, std::function<void()> tick);
  // Ends the task and waits for it: the blocking form for threads outside
  // the runtime's pool, and the form for tasks.
  void Stop();
  Task<void> AsyncStop();

 private:
  Task<void> Run();

  Clock& clock_;
  std::chrono::steady_clock::duration period_{};
  std::function<void()> tick_;
  bool started_ = false;
  Actor actor_;
};

}  // namespace common
