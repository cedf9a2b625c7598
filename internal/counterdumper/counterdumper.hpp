// Batches a frequent event (a lost RTP packet, a unit a slow reader
// discarded) into at most one report a second.
//
//   counterdumper::Dumper lost(runtime);
//   lost.OnReport = [this](uint64_t n) {
//     Log(logger::Level::Warn, "%d RTP %s lost", n, n == 1 ? "packet" : "packets");
//   };
//   lost.Start();
//   ... lost.Add(n) from the packet readers ...
//   lost.Stop();
//
// Once a second the dumper's own task takes what was counted since the last
// report and, when it is above zero, calls `OnReport` with it (outside the
// lock, never with 0). `Get` is the total since the start, never reset.
// The task starts with the first count (a reader or a session has several
// dumpers that mostly never count anything: they cost no task and no timer
// until then).
// Counting is safe from any thread, before `Start` and after `Stop` too;
// what was counted since the last report when `Stop` is called is never
// reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/clock.hpp"
#include "common/lazy_ticker.hpp"
#include "common/runtime.hpp"

namespace velm::counterdumper {

class Dumper {
 public:
  // Set by the owner before Start; runs on the dumper's task.
  std::function<void(uint64_t)> OnReport;
  // The time between reports.
  std::chrono::steady_clock::duration Period = std::chrono::seconds(1);

  // The clock (a ManualClock in tests) must outlive the dumper.
  explicit Dumper(common::Runtime& runtime, common::Clock& clock = common::SteadyClock())
      : ticker_(runtime, clock) {}
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // Starts reporting (the task itself starts with the first count). Once.
  void Start();
  // Ends the reporting task and waits for it: the blocking form for threads
  // outside the runtime's pool, and the form for tasks.
  void Stop();
  common::Task<void> AsyncStop();

  void Increase() { Add(1); }
  void Add(uint64_t value);
  [[nodiscard]] uint64_t Get() const;

 private:
  // Takes what was counted since the last report and reports it.
  void Report();

  mutable std::mutex mutex_;
  uint64_t counter_ = 0;
  uint64_t abs_counter_ = 0;
  // Last: it stops (and so calls Report no more) before the rest goes.
  common::LazyTicker ticker_;
};

}  // namespace velm::counterdumper
